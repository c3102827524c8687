/*
 * Signs a request in the steps of Signature Version 4, each feeding the next: the canonical
 * request is hashed into the string to sign, which is then authenticated with a key derived from
 * the secret, date, region and service. The intermediate texts are returned beside the signature,
 * which helps when comparing against a store's own version. The server rebuilds the same texts, so
 * a single differing byte, space or sort position makes the signature fail.
 */
#include "lib/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "lib/base/ascii.h"
#include "lib/base/hex.h"
#include "lib/s3/encoding.h"

namespace s3 {
namespace {

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The raw bytes may contain NUL, so the length is passed. They serve unencoded as the key of the
  // next step.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Leading and trailing blanks removed, inner runs of blanks made one.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written when another character follows, so trailing ones
      // vanish; leading ones are not noted while `out` is empty. "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::HexEncode(digest, sizeof digest);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature SignV4(const SigningRequest& request, const std::string& access_key_id,
                 const std::string& secret_access_key, const std::string& region,
                 const std::string& service, const std::string& amz_date) {
  Signature sig;

  std::vector<std::pair<std::string, std::string>> query;
  // Encoding comes before sorting because the order is defined on the encoded text: "\xc3\xa9"
  // becomes "%C3%A9" and sorts before "a", though its raw bytes sort after it.
  for (const auto& [k, v] : request.query) query.emplace_back(UriEncode(k), UriEncode(v));
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query.push_back('&');
    canonical_query += k + "=" + v;
  }

  // Headers by lower-case name; repeated names join their values with ",".
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [k, v] : request.headers.list())
    headers.emplace_back(base::AsciiLower(k), TrimValue(v));
  // Stable, so values of a repeated name are joined in the order they were added.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    // Sorting has made equal names adjacent. Two "x-a" headers with 1 and 2 give the line
    // "x-a:1,2", and the name enters signed_headers once.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonical_headers.pop_back();  // the previous line's "\n"
      canonical_headers += "," + headers[i].second + "\n";
      continue;
    }
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
    if (!sig.signed_headers.empty()) sig.signed_headers.push_back(';');
    sig.signed_headers += headers[i].first;
  }

  // Each header line already ends in "\n", so the one added after them makes the blank line that
  // the format requires. The path goes in untouched and must match what is sent.
  sig.canonical_request = request.method + "\n" + request.path + "\n" + canonical_query + "\n" +
                          canonical_headers + "\n" + sig.signed_headers + "\n" +
                          request.payload_hash;

  // "20240101T000000Z" gives "20240101".
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  sig.string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(sig.canonical_request);

  // The chain takes the same date, region and service as the scope, in the same order; a mismatch
  // gives a key the server will not derive.
  std::string key = Hmac("AWS4" + secret_access_key, date);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  const std::string mac = Hmac(key, sig.string_to_sign);
  sig.signature = base::HexEncode(mac);

  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + access_key_id + "/" + scope +
                      ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
  return sig;
}

}  // namespace s3
