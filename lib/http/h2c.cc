#include "lib/http/h2c.h"

#include <strings.h>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view v : headers.Values(name)) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = Trim(v.substr(0, comma));
      if (item.size() == token.size() &&
          strncasecmp(item.data(), token.data(), token.size()) == 0) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsH2cUpgrade(const Headers& headers) {
  return HeaderHasToken(headers, "Upgrade", "h2c") &&
         HeaderHasToken(headers, "Connection", "HTTP2-Settings");
}

base::Result<std::string> DecodeRawURLBase64(std::string_view text) {
  if (text.size() % 4 == 1) return base::Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64URLValue(c);
    if (v < 0) return base::Fail("illegal base64 data: bad character");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

base::Result<std::string> Http2SettingsPayload(const Headers& headers) {
  auto values = headers.Values("HTTP2-Settings");
  if (values.empty()) return base::Fail("missing HTTP2-Settings header");
  if (values.size() != 1) return base::Fail("expected 1 HTTP2-Settings header");
  return DecodeRawURLBase64(values.front());
}

Request UpgradedRequest(Request request) {
  request.proto_major = 2;
  request.proto_minor = 0;
  for (std::string_view name :
       {"Connection", "Upgrade", "HTTP2-Settings", "Keep-Alive", "Proxy-Connection"}) {
    request.headers.Remove(name);
  }
  return request;
}

}  // namespace http
