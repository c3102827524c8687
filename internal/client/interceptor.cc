#include "internal/client/interceptor.h"

#include <string>

#include "internal/config/wuk/config.h"
#include "internal/config/wukd/config.h"

namespace wukd::client {

rpcclient::UnaryInterceptor NewAuthInterceptor() {
  return [](rpcclient::UnaryFunc next) -> rpcclient::UnaryFunc {
    return
        [next = std::move(next)](rpcclient::Request& request, google::protobuf::Message* response) {
          const std::string& user = config::UserConf().Bootstrap.platform().access_token();
          const std::string& daemon = config::DaemonConf().Bootstrap.platform().access_token();
          if (!user.empty()) {
            request.headers.Set(tokenHeader, std::string(tokenPrefix) + user);
          } else if (!daemon.empty()) {
            request.headers.Set(tokenHeader, std::string(tokenPrefix) + daemon);
          }
          return next(request, response);
        };
  };
}

}  // namespace wukd::client
