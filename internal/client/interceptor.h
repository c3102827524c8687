// Bearer-token authorisation of the platform calls: a unary client
// interceptor that sets "Authorization: Bearer <token>" on every call with
// bearerToken(), or no header at all when that is empty. The token is read at
// each call and sent unchanged. Safe from any thread (the configurations are
// read-only once start-up is over).
#pragma once

#include <string>
#include <string_view>

#include "lib/rpcclient/client.h"

namespace wukd::client {

inline constexpr std::string_view tokenHeader = "Authorization";
inline constexpr std::string_view tokenPrefix = "Bearer ";

// The platform token the daemon acts with: the user configuration's when it
// is set, else the daemon configuration's, else empty. The object tags name
// the account of this same token.
const std::string& bearerToken();

rpcclient::UnaryInterceptor NewAuthInterceptor();

}  // namespace wukd::client
