/*
 * Reads an h2c upgrade out of an HTTP/1.1 header list in three independent steps: test the tokens,
 * decode the settings, strip the request. The test looks only at Upgrade and Connection, so a
 * request can pass it and still fail to decode for want of its settings header. Nothing here keeps
 * state between calls.
 */
#include "lib/http/h2c.h"

#include "lib/base/ascii.h"
#include "lib/base/base64.h"

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view v : headers.Values(name)) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = Trim(v.substr(0, comma));
      if (base::EqualFold(item, token)) return true;
      // Without a comma this was the last item. The break is needed: npos + 1 wraps to 0, so
      // nothing would be removed and the loop would not end.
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

base::Result<std::string> Http2SettingsPayload(const Headers& headers) {
  auto values = headers.Values("HTTP2-Settings");
  if (values.empty()) return base::Fail("missing HTTP2-Settings header");
  if (values.size() != 1) return base::Fail("expected 1 HTTP2-Settings header");
  return base::DecodeBase64(values.front(), base::Base64Form::kUnpadded,
                            base::Base64Alphabet::kURL);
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
