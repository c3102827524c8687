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
// with an event loop of its own; a connection stays on one loop, on its own
// strand. Requests run the handler on call threads, in lanes with a thread
// cap and a bounded queue each (ServerOptions), so a slow handler delays no
// other connection or stream, and slow calls put on a lane of their own never
// hold up quick ones; the few quick calls `inline_of` picks run on their
// connection's I/O thread instead. The caps on connections, buffered
// request bytes and call threads keep a local flood from exhausting memory,
// threads or descriptors; running out of descriptors pauses accepting (with a
// growing back-off, and at once again when a connection of this server
// closes) instead of spinning.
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
// destructor must not run on a thread of this server. Destroying the server
// cancels the scope every request carries (Request::scope), closes every
// connection, drops the calls still queued, waits for the handlers still
// running (their responses are dropped) and joins every thread the server
// started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/admission.h"
#include "lib/http/call_pool.h"
#include "lib/http/handler.h"

namespace http {

class ServerCore;

struct ServerOptions {
  // Largest request body accepted; a larger one is answered 413.
  std::size_t max_body_bytes = 64 << 20;
  // Largest HTTP/1.1 request header block; a larger one is answered 431.
  std::size_t max_header_bytes = 1 << 20;
  // Request body bytes one HTTP/2 connection holds at once: the bodies of
  // streams still arriving and of requests not yet answered. A stream that
  // would pass it is reset with REFUSED_STREAM (nothing was processed, so the
  // client may retry it). An HTTP/1.1 connection holds one request at a time,
  // bounded by the two limits above.
  std::size_t max_connection_buffer_bytes = 64 << 20;
  // Threads running network I/O, one event loop each; connections are dealt
  // to them in turn.
  int io_threads = 2;
  // How long a new HTTP/1 connection without a request counts as in use for
  // Shutdown; after that it counts as idle.
  std::chrono::milliseconds new_connection_grace = std::chrono::seconds(5);
  // Who is served; null: everyone.
  std::shared_ptr<const Admission> admission;

  // Open connections. At the cap a newcomer closes the connection idle
  // longest to make room: idle means no request with the handler or being
  // answered (HTTP/1.1 between requests, HTTP/2 with no such stream; a
  // request still arriving does not count), and an HTTP/2 connection is told
  // with GOAWAY naming its last request served. Only when none is idle is the
  // newcomer closed at once, which `log` reports (once per 10 s, then the
  // number closed since).
  std::size_t max_connections = 1024;

  // The call threads, in lanes (see CallPool; the default lane: 64 threads,
  // 512 queued): `lane_of` picks the lane of each request (nullptr: lane 0)
  // on a network thread, so it must be quick. A request whose lane is full is
  // answered `overloaded` (nullptr: 503), also run on the network thread,
  // without reaching the handler. Keep the lanes' threads and queues together
  // below max_connections: a connection is busy only while it has a call in
  // a lane, so at the cap some connection is then always idle, and a
  // newcomer always gets in.
  std::vector<CallLane> lanes = {CallLane{}};
  std::function<std::size_t(const Request&)> lane_of;
  Handler overloaded;
  // Picks, on the network thread, the HTTP/2 requests whose handler runs
  // right there, on the connection's I/O thread, instead of on a call
  // thread: no hand-off and no wake-up, and the responses to a burst of
  // such requests leave in one write. Only for calls that return within
  // microseconds and never wait (a version, a table lookup): while one runs,
  // its connection reads nothing and its I/O thread serves nothing else.
  // They take no lane's room. nullptr: none.
  std::function<bool(const Request&)> inline_of;

  // Receives the server's notices (refusals at the connection cap, accepting
  // paused by a temporary failure and resumed), one line each, from any
  // thread; nullptr drops them. A notice that repeats is written once per
  // 10 s and reason, then the number that came since ("http: accept tcp
  // :8091: too many open files; paused 35,211 more times in the last 10 s").
  std::function<void(std::string_view)> log;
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
