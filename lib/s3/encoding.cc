/*
 * Turns raw strings into the forms that S3 requests and answers carry. One predicate decides which
 * bytes stay bare in percent-encoding, and the tag encoder goes through UriEncode, so a change to
 * the predicate reaches tag values as well as every other caller. The multipart ETag works the
 * other way first: it decodes hex to bytes, hashes them and encodes the result again. No state is
 * kept between calls.
 */
#include "lib/s3/encoding.h"

#include <openssl/evp.h>

#include "lib/base/percent.h"

namespace s3 {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  if (keep_slash)
    return base::PercentEncode(s, [](unsigned char c) { return Unreserved(c) || c == '/'; });
  return base::PercentEncode(s, Unreserved);
}

std::string EncodeTags(const std::map<std::string, std::string>& tags) {
  // std::map<std::string, ...> orders keys as memcmp does: by unsigned bytes.
  std::string out;
  for (const auto& [key, value] : tags) {
    // Each pair appends at least "=", even with an empty key and value, so a non-empty `out` means
    // that a pair came before.
    if (!out.empty()) out.push_back('&');
    out += UriEncode(key);
    out.push_back('=');
    out += UriEncode(value);
  }
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string MultipartETag(const std::vector<std::string>& part_etags) {
  if (part_etags.empty()) return "";
  std::string md5s;
  for (const std::string& etag : part_etags) {
    // One ETag of another length voids the whole result; one that is itself multipart ("...-2")
    // fails here.
    if (etag.size() != 32) return "";
    for (size_t i = 0; i < 32; i += 2) {
      unsigned byte = 0;
      for (size_t j = i; j < i + 2; ++j) {
        char c = etag[j];
        // Upper-case digits give -1 and are refused. "0c" becomes 0, then 0 * 16 + 12 = 12.
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return "";
        byte = byte * 16 + static_cast<unsigned>(v);
      }
      md5s.push_back(static_cast<char>(byte));
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The input is 16 raw bytes per part, not the hex text: two parts hash 32 bytes.
  if (EVP_Digest(md5s.data(), md5s.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out + "-" + std::to_string(part_etags.size());
}

}  // namespace s3
