// Bearer-token authorisation of the platform calls: a unary client
// interceptor that sets "Authorization: Bearer <token>" on every call, with
// the user configuration's platform token when it is set, else the daemon
// configuration's, else no header at all. The token is read at each call and
// sent unchanged. Safe from any thread (the configurations are read-only
// once start-up is over).
#pragma once

#include <string_view>

#include "lib/rpcclient/client.h"

namespace wukd::client {

inline constexpr std::string_view tokenHeader = "Authorization";
inline constexpr std::string_view tokenPrefix = "Bearer ";

rpcclient::UnaryInterceptor NewAuthInterceptor();

}  // namespace wukd::client
