// The HTTP server: one TCP listener serving HTTP/1.1 and cleartext HTTP/2 (with
// prior knowledge, or by an h2c upgrade from HTTP/1.1) to one http::Handler.
//
//   http::Server server(handler);
//   if (auto st = server.Listen("", "8091"); !st) return st;   // all interfaces
//   std::thread serving([&] { auto st = server.Serve(); ... });
//   ...
//   auto st = server.Shutdown();   // "context canceled" while HTTP/1 work remains
//
// Threads. An I/O thread never blocks: no file system call, no store read,
// no read of /proc, no lock that an upload or a call thread may hold. A
// handler that keeps that rule may run on the I/O thread (`inline_of`); every
// other handler runs on a call lane, each lane with its own thread cap and
// bounded queue (ServerOptions), so a slow handler delays no other
// connection or stream. Answers leave through the connection's own I/O
// thread: a call thread hands its response (and each write of a streaming
// body) to that thread, never writing to a socket itself.
//
// There are two I/O threads, each with an event loop of its own; a
// connection stays on one. The caps on connections, request bytes (bodies,
// headers, HTTP/2 header fields of all streams together), the time a
// request may take to arrive, unsent answer bytes and call threads keep a
// local flood from exhausting memory, threads or descriptors; running out
// of descriptors pauses accepting (with a growing back-off, and at once
// again when a connection of this server closes) instead of spinning.
//
// Shutdown closes the listener and the idle HTTP/1 connections and does not
// wait: it fails with "context canceled" when HTTP/1 connections with a
// request in progress, or accepted less than the grace period (5 s) ago
// without a request yet, remain (they stay open and are closed after their
// response). HTTP/2 connections are not affected by it at all.
//
// With an Admission in the options, the connection itself refuses before it
// buffers anything: a peer of another account when it is accepted (HTTP/1.x:
// 403 and close; HTTP/2: GOAWAY), a foreign Host or Origin as soon as the
// request's header is complete (403, before its body): the handler never
// sees them (see admission.h).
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
  // The two limits above also bound what one HTTP/2 connection holds of all
  // its streams together: request bodies (a stream that would pass it is
  // reset with REFUSED_STREAM: nothing was processed, so the client may
  // retry it) and decoded header fields (the stream is reset). An HTTP/1.1
  // connection holds one request at a time.
  //
  // How long a request may take to arrive whole once its first byte is in
  // (HTTP/1.1: then 408 and close; HTTP/2: its stream alone is answered
  // 408), and how long a connection may hold unsent answers without any
  // byte leaving before it is closed.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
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
  // thread: no hand-off and no wake-up. Only for handlers that keep the I/O
  // thread's rule above and return within microseconds (a version, a
  // constant): while one runs, its I/O thread serves nothing else. They take
  // no lane's room and must not stream. nullptr: none.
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
