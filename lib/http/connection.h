// One accepted TCP connection: checks the peer's account when the server's
// Admission asks for it (before anything is read), detects HTTP/2 prior
// knowledge from the first bytes, otherwise speaks HTTP/1.1 (keep-alive, one
// request at a time) and switches to HTTP/2 on an h2c upgrade. A request's
// Host and Origin are checked as soon as its header is complete, before any
// of its body is taken. Requests go to the server's call pool; answers come
// back through ServerCore::Hand. Internal to lib/http.
//
// Bounds: a request must arrive whole within ServerOptions::stall_timeout of
// its first byte (HTTP/1.1: else 408 and close; HTTP/2: that stream alone is
// answered 408); while the connection holds more unsent answer bytes than
// its AnswerFlow bound, new HTTP/2 requests wait before their handler, and
// answer bytes that stay unsent for stall_timeout without any byte leaving
// close the connection.
//
// Threads: everything but the accessors marked below runs on the
// connection's strand (its I/O thread), which is the only thread that
// touches its state; other threads post there. state(), accepted(),
// idle_since(), evicting(), MarkEvicting() and flow() may be called from any
// thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/http/admission.h"
#include "lib/http/answer_flow.h"
#include "lib/http/h2_session.h"
#include "lib/http/http1_decoder.h"

namespace http {

class ServerCore;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The tracking states the server's shutdown looks at.
  enum State : int { kNew, kActive, kIdle, kHttp2, kClosed };

  Connection(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket socket,
             std::string remote_address);

  // idle_since() while a request is with the handler or being answered.
  static constexpr std::int64_t kBusy = -1;

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  State state() const { return state_.load(); }
  std::chrono::steady_clock::time_point accepted() const { return accepted_; }
  // When the connection last did anything while idle (no request with the
  // handler or being answered): steady-clock nanoseconds, or kBusy.
  std::int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  bool evicting() const { return evicting_.load(std::memory_order_relaxed); }
  void MarkEvicting() { evicting_.store(true, std::memory_order_relaxed); }
  // The answer bytes this connection holds unsent (see answer_flow.h).
  const std::shared_ptr<AnswerFlow>& flow() const { return flow_; }

  // Checks the peer when the admission asks for it, then begins reading.
  void Start();
  // The verdict of the peer check Start asked for.
  void OnPeerChecked(std::optional<Refusal> refusal);
  // Shutdown's look at the connection: closes it when it is idle (or new
  // and past the grace period) and says whether it still counts as busy.
  // HTTP/2 connections are left alone and never count.
  bool CloseIfIdleForShutdown();
  // Closes the socket.
  void Close();
  // Closes the connection to make room, if it is still idle: HTTP/2 after a
  // GOAWAY that names the last request served.
  void Evict();

  // The response to the request `target` (the HTTP/2 stream id; 0 on
  // HTTP/1.1) from a call thread. With `gone` it is the head of a streaming
  // response, whose body follows through OnStreamData and OnStreamEnd;
  // `gone` is called once that body can no longer be delivered.
  void OnAnswer(std::int32_t target, Response response, base::Context::CancelFunc gone);
  void OnStreamData(std::int32_t target, std::string bytes);
  // nullopt: the body is cut short.
  void OnStreamEnd(std::int32_t target, std::optional<Headers> trailers);

 private:
  enum class Mode { kDetect, kHttp1, kHttp2, kRefused };

  void Post(std::function<void(Connection&)> fn);
  // The 403 for a request the server's Admission refuses by its Host or
  // Origin; nothing when it may go on.
  std::optional<Response> Screen(const Request& request);
  void Read();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void Detect();
  // A refused peer: its first bytes tell HTTP/2 (its first request answered
  // 403, then GOAWAY) from HTTP/1.x (403 and close).
  void AnswerRefusedPeer();
  void ProcessHttp1();
  void HandleHttp1Request(Http1Event ev);
  void OnHttp1Response(Response response);
  void StartHttp1Stream(Response head, base::Context::CancelFunc gone);
  void Upgrade(Request request);
  void StartHttp2(std::unique_ptr<H2Session> session);
  std::unique_ptr<H2Session> NewHttp2Session();
  void ReceiveHttp2(std::string_view data);
  void OnHttp2Request(std::int32_t stream_id, Request request);
  void DispatchHttp2(std::int32_t stream_id, Request request);
  // Requests that waited for the answers to drain go to their handlers.
  void DispatchParked();
  void QueueWrite(std::string_view data);
  // Writes what is queued, then PublishHeld; WriteSome is the first half.
  void Write();
  void WriteSome();
  void OnWritten(const boost::system::error_code& ec, std::size_t n);
  void OnWritesDrained();
  // Tells the answer flow what this connection holds unsent.
  void PublishHeld();
  // Brings idle_since_ up to date; `activity`: bytes arrived just now.
  void NoteIdle(bool activity);
  // The watch over unfinished requests and stuck answers.
  void ArmTimer();
  void OnTimer();

  std::shared_ptr<ServerCore> core_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const std::string remote_;
  const std::chrono::steady_clock::time_point accepted_;
  std::atomic<State> state_{kNew};
  std::atomic<std::int64_t> idle_since_;
  std::atomic<bool> evicting_{false};  // chosen to make room; Evict is on its way
  const std::shared_ptr<AnswerFlow> flow_;

  Mode mode_ = Mode::kDetect;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool timer_armed_ = false;
  std::array<char, 64 * 1024> readbuf_;
  std::string in_;           // received bytes not yet decoded
  std::string out_pending_;  // bytes to write after the current write
  std::string out_current_;  // bytes of the write in flight
  // When an answer byte last left (or the first was queued): a connection
  // holding unsent answers longer than stall_timeout since is stuck.
  std::chrono::steady_clock::time_point last_progress_;
  std::size_t last_held_ = 0;

  // A refused peer's verdict, answered once its first bytes are in, and the
  // bytes it sent so far.
  std::optional<Response> peer_refusal_;
  std::size_t refused_seen_ = 0;
  bool refused_settings_sent_ = false;

  // HTTP/1.1
  Http1Decoder decoder_;
  // When the request being received began (its first byte); nullopt
  // between requests and while one is handled.
  std::optional<std::chrono::steady_clock::time_point> request_began_;
  // The refusal of the bodiless request whose header was just screened.
  std::optional<Response> screened_out_;
  bool busy_ = false;             // a request is with the handler
  bool response_queued_ = false;  // its response is being written
  bool close_after_write_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  bool chunked_ok_ = true;  // HTTP/1.1 (a streaming body goes chunked) or 1.0 (to the close)
  // The streaming response being written, and what tells its writer it is
  // gone; its body is chunked, or written as is until the close.
  base::Context::CancelFunc h1_stream_gone_;
  bool h1_streaming_ = false;
  bool h1_chunked_ = false;
  bool h1_body_ = false;  // the body is sent at all (not HEAD, not 204 or 304)

  // HTTP/2
  std::unique_ptr<H2Session> session_;
  bool h2_broken_ = false;  // close once the last frames are out
  // Requests waiting for the connection's unsent answers to drain.
  std::deque<std::pair<std::int32_t, Request>> parked_;
  bool dispatch_posted_ = false;
};

}  // namespace http
