// The h2c upgrade decision for an HTTP/1.1 request: whether the client asks
// for it, and the SETTINGS payload it carries in "HTTP2-Settings".
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace http {

// Whether the comma-separated values of every `name` header hold `token`,
// letter case ignored.
bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token);

// An upgrade is asked for when "Upgrade" holds the token h2c and "Connection"
// holds HTTP2-Settings.
bool IsH2cUpgrade(const Headers& headers);

// The decoded payload of the single "HTTP2-Settings" header: unpadded
// URL-safe base64. Missing, doubled or undecodable fails.
base::Result<std::string> Http2SettingsPayload(const Headers& headers);

// The request as HTTP/2 sees it after the upgrade: protocol 2.0 and without
// the header fields that only concerned the HTTP/1.1 connection.
Request UpgradedRequest(Request request);

}  // namespace http
