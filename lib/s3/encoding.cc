#include "lib/s3/encoding.h"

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

}  // namespace s3
