// The HTTP server: one TCP listener serving HTTP/1.1 and cleartext HTTP/2 (with
// prior knowledge, or by an h2c upgrade from HTTP/1.1) to one http::Handler.
//
//   http::Server server(handler);
//   if (auto st = server.Listen("", "8091"); !st) return st;   // all interfaces
//   std::thread serving([&] { auto st = server.Serve(); ... });
//   ...
//   auto st = server.Shutdown();   // "context canceled" while HTTP/1 work remains
//
// Network I/O runs on a small fixed set of threads owned by the server, each
// connection on its own strand. Every request runs the handler on a call
// thread of its own, so a slow handler delays no other connection or stream.
//
// Shutdown closes the listener and the idle HTTP/1 connections and does not
// wait: it fails with "context canceled" when HTTP/1 connections with a
// request in progress, or accepted less than the grace period (5 s) ago
// without a request yet, remain (they stay open and are closed after their
// response). HTTP/2 connections are not affected by it at all.
//
// With an Admission in the options, requests it refuses (foreign Host or
// Origin, a loopback peer of another account) are answered 403 by the
// connection itself: the handler never sees them (see admission.h).
//
// Thread-safe: every member may be called from any thread, except that the
// destructor must not run on a call thread of this server. Destroying the
// server closes every connection; handlers still running finish on their own
// and their responses are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/admission.h"
#include "lib/http/handler.h"

namespace http {

class ServerCore;

struct ServerOptions {
  // Largest request body accepted; a larger one is answered 413.
  std::size_t max_body_bytes = 64 << 20;
  // Largest HTTP/1.1 request header block; a larger one is answered 431.
  std::size_t max_header_bytes = 1 << 20;
  // Threads running network I/O.
  int io_threads = 2;
  // How long a new HTTP/1 connection without a request counts as in use for
  // Shutdown; after that it counts as idle.
  std::chrono::milliseconds new_connection_grace = std::chrono::seconds(5);
  // Who is served; null: everyone.
  std::shared_ptr<const Admission> admission;
};

class Server {
 public:
  explicit Server(Handler handler = nullptr, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the handler; requests that arrive before one is set are
  // answered 500.
  void SetHandler(Handler handler);

  // Binds the listening socket. `host` "" listens on every interface (IPv4
  // and IPv6); other hosts are resolved and the first IPv4 address (else the
  // first address) is bound, so "localhost" listens on loopback only. `port`
  // goes to the resolver unchanged (a service name works, "" or "0" lets the
  // system choose). Errors read like "listen tcp :8091: bind: address already
  // in use". After Shutdown, Listen binds nothing and succeeds.
  base::Status Listen(std::string_view host, std::string_view port);

  // The bound port; 0 before a successful Listen.
  int port() const;

  // Accepts connections until Shutdown (then it returns no error, also when
  // Shutdown came first) or until the listener fails (an error).
  base::Status Serve();

  // Listen, then Serve.
  base::Status ListenAndServe(std::string_view host, std::string_view port);

  // Closes the listener and the idle HTTP/1 connections, without waiting.
  // Fails with base::Error::Canceled() when tracked connections remain.
  base::Status Shutdown();

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace http
