// libFuzzer target for the reading of S3's XML answers (lib/s3/xml.h and the
// error answers of lib/s3/errors.h).
//
// Input: one mode byte, then three fields separated by NUL bytes: a code, a
// message and a document. The document is read as an answer body as it is
// (XmlRootName, XmlValue of the names the client looks up,
// ErrorFromResponse). The code and message are escaped into an error answer
// of the form the store sends; reading that answer must give them back
// whenever they are text that XML can carry (valid UTF-8 of XML characters,
// no carriage return, which XML turns into a line feed). Mode bits: 0 an XML
// declaration first, 1 a namespace prefix on every element, 2 the message as
// an empty element (<Message/>) when it is empty, 3-4 where the document's
// bytes go in the built answer (nowhere, after the message, before the code).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/s3/encoding.h"
#include "lib/s3/errors.h"
#include "lib/s3/xml.h"

namespace {

std::vector<std::string_view> Fields(std::string_view in, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    std::size_t at = in.find('\0');
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

// Whether `s` is valid UTF-8 made of characters XML 1.0 allows in text,
// without the carriage return that a reader normalises away.
bool XmlText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return false;
    bool allowed = cp == 0x9 || cp == 0xA || (cp >= 0x20 && cp <= 0xD7FF) ||
                   (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!allowed) return false;
    i += n;
  }
  return true;
}

// Whether the document's bytes can stand between elements without changing
// what the answer says: nothing but blanks.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  auto f = Fields(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 3);
  std::string_view code = f[0], message = f[1], doc = f[2];

  // The answer as it came.
  (void)s3::XmlRootName(doc);
  for (std::string_view path :
       {"Error/Code", "Error/Message", "InitiateMultipartUploadResult/UploadId",
        "CompleteMultipartUploadResult/ETag", "LocationConstraint"}) {
    (void)s3::XmlValue(doc, path);
  }
  (void)s3::ErrorFromResponse(400 + (mode >> 5), doc);

  // An error answer built around the code and message.
  std::string p = (mode & 2) ? "s3:" : "";
  auto element = [&](std::string_view name, std::string_view text) {
    if (text.empty() && (mode & 4)) return "<" + p + std::string(name) + "/>";
    return "<" + p + std::string(name) + ">" + s3::XmlEscape(text) + "</" + p + std::string(name) +
           ">";
  };
  std::string answer;
  if (mode & 1) answer += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  answer += "<" + p + "Error";
  if (mode & 2) answer += " xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
  answer += ">";
  int place = (mode >> 3) & 3;
  bool blank = Blank(doc);
  if (place == 2 && blank) answer += doc;
  answer += element("Code", code);
  answer += element("Message", message);
  if (place == 1 && blank) answer += doc;
  answer += "<" + p + "RequestId>4442587FB7D0A2F9</" + p + "RequestId></" + p + "Error>";

  if (s3::XmlRootName(answer) != "Error") std::abort();
  if (!XmlText(code) || !XmlText(message)) return 0;
  if (s3::XmlValue(answer, "Error/Code") != code) std::abort();
  if (s3::XmlValue(answer, "Error/Message") != message) std::abort();
  if (s3::XmlValue(answer, "Error/RequestId") != "4442587FB7D0A2F9") std::abort();
  base::Error err = s3::ErrorFromResponse(404, answer);
  if (!code.empty() && err.reason() != code) std::abort();
  if (!message.empty() && err.text() != message) std::abort();
  return 0;
}
