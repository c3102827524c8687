// Reads the organisation and user claims of a platform access token (a JSON
// Web Token: dot-separated segments, the second an unpadded base64url JSON
// object) without checking its signature or expiry. The token itself never
// appears in an error text or a log line. Pure apart from the error log of a
// payload that is not JSON; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace wukd::util {

// Returns {organisation claim "orgId", user claim "userId"} as texts: strings
// unchanged, a missing member or null "<nil>", booleans "true"/"false",
// numbers in the %v form of a double (1234567 -> "1.234567e+06"), arrays and
// objects as compact JSON. Fails when the token has fewer than two segments,
// when its second segment is not unpadded base64url, or when that does not
// decode as a JSON object or null (logged at error level as
// "json decoding failed: %v").
base::Result<std::pair<std::string, std::string>> DecodePayload(std::string_view token);

}  // namespace wukd::util
