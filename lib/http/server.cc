#include "lib/http/server.h"

namespace http {

struct Server::Impl {
  Handler handler;
  ServerOptions options;
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}
Server::~Server() = default;
void Server::SetHandler(Handler handler) { impl_->handler = std::move(handler); }
base::Status Server::Listen(std::string_view, std::string_view) { return base::Fail("not implemented"); }
int Server::port() const { return 0; }
base::Status Server::Serve() { return base::Fail("not implemented"); }
base::Status Server::ListenAndServe(std::string_view host, std::string_view port) {
  if (auto st = Listen(host, port); !st) return st;
  return Serve();
}
base::Status Server::Shutdown() { return {}; }

}  // namespace http
