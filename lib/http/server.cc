/*
 * Passes the server's calls on to one shared ServerCore, whose threads start at construction and
 * which the destructor stops.
 */
#include "lib/http/server.h"

#include "lib/http/server_core.h"

namespace http {

Server::Server(Handler handler, ServerOptions options)
    : core_(std::make_shared<ServerCore>(options)) {
  // Installed before the threads start, so none of them runs before it is in place.
  core_->SetHandler(std::move(handler));
  core_->StartThreads();
}

Server::~Server() { core_->Stop(); }

void Server::SetHandler(Handler handler) { core_->SetHandler(std::move(handler)); }

base::Status Server::Listen(std::string_view host, std::string_view port) {
  return core_->Listen(host, port);
}

int Server::port() const { return core_->port(); }

base::Status Server::Serve() { return core_->Serve(); }

base::Status Server::ListenAndServe(std::string_view host, std::string_view port) {
  // A failed Listen returns its own error, and Serve is not reached.
  if (auto st = Listen(host, port); !st) return st;
  return Serve();
}

base::Status Server::Shutdown() { return core_->Shutdown(); }

}  // namespace http
