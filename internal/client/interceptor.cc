/*
 * Chooses the platform access token and puts it on outgoing unary calls; the interceptor asks
 * bearerToken anew for each request and stores no token itself.
 */
#include "internal/client/interceptor.h"

#include <string>

#include "internal/config/wuk/config.h"
#include "internal/config/wukd/config.h"

namespace wukd::client {

// The result refers into the process-wide configuration, so it must not be kept across a change to
// that configuration.
const std::string& bearerToken() {
  const std::string& user = config::UserConf().Bootstrap.platform().access_token();
  if (!user.empty()) return user;
  return config::DaemonConf().Bootstrap.platform().access_token();
}

rpcclient::UnaryInterceptor NewAuthInterceptor() {
  return [](rpcclient::UnaryFunc next) -> rpcclient::UnaryFunc {
    return
        [next = std::move(next)](rpcclient::Request& request, google::protobuf::Message* response) {
          const std::string& token = bearerToken();
          if (!token.empty()) {
            request.headers.Set(std::string(tokenHeader), std::string(tokenPrefix) + token);
          }
          return next(request, response);
        };
  };
}

}  // namespace wukd::client
