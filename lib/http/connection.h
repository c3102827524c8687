// One accepted TCP connection: detects HTTP/2 prior knowledge from the first
// bytes, otherwise speaks HTTP/1.1 (keep-alive, one request at a time) and
// switches to HTTP/2 on an h2c upgrade. Requests go to the server's call
// pool; the call thread hands the response back through Deliver, which
// writes it at once when the connection is free and otherwise leaves it to
// the connection's strand. Internal to lib/http.
//
// The connection's state is guarded by its lock `mu_`: every handler on the
// strand holds it, and so does a call thread delivering a response. The
// public members take it themselves, except state(), accepted(),
// idle_since(), evicting() and MarkEvicting(), which the server reads from
// any thread for its shutdown and its connection cap.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

  // Begins reading.
  void Start();
  // Closes the connection if it is still idle (shutdown's request).
  void CloseIfIdle();
  // Closes the socket.
  void Close();
  // Closes the connection to make room, if it is still idle: HTTP/2 after a
  // GOAWAY that names the last request served. Runs on the strand.
  void Evict();
  // Runs `fn` under the connection's lock: right here when the lock is free
  // (a call thread then writes its response without waking an I/O thread),
  // else later on the strand, so a call thread never waits for network work.
  void Deliver(std::function<void(Connection&)> fn);
  // Runs `fn` on the strand under the lock.
  void Post(std::function<void(Connection&)> fn) { PostLocked(std::move(fn)); }

  // The answer bytes this connection holds unsent (see answer_flow.h).
  const std::shared_ptr<AnswerFlow>& flow() const { return flow_; }

  // Under the lock: the response to the request `target` (the HTTP/2 stream
  // id; 0 on HTTP/1.1) from a call thread. With `gone` it is the head of a
  // streaming response, whose body follows through OnStreamData and
  // OnStreamEnd; `gone` is called once that body can no longer be delivered.
  void OnAnswer(std::int32_t target, Response response, base::Context::CancelFunc gone);
  void OnStreamData(std::int32_t target, std::string bytes);
  // nullopt: the body is cut short.
  void OnStreamEnd(std::int32_t target, std::optional<Headers> trailers);

 private:
  // Runs `fn` on the strand under the lock.
  void PostLocked(std::function<void(Connection&)> fn);
  void CloseLocked();
  // The 403 for a request the server's Admission refuses; nothing when it
  // may go to the handler.
  std::optional<Response> Screen(const Request& request);
  void Read();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void Detect();
  void ProcessHttp1();
  void HandleHttp1Request(Http1Event ev);
  void OnHttp1Response(Response response);
  void StartHttp1Stream(Response head, base::Context::CancelFunc gone);
  void Upgrade(Request request);
  void StartHttp2(std::unique_ptr<H2Session> session);
  void ReceiveHttp2(std::string_view data);
  void OnHttp2Request(std::int32_t stream_id, Request request);
  void QueueWrite(std::string_view data);
  // Write what is queued, then PublishHeld; WriteSome is the first half.
  void Write();
  void WriteSome();
  void OnWritten(const boost::system::error_code& ec);
  void OnWritesDrained();
  // Tells the answer flow what this connection holds unsent.
  void PublishHeld();
  // Brings idle_since_ up to date; `activity`: bytes arrived just now.
  void NoteIdle(bool activity);

  enum class Mode { kDetect, kHttp1, kHttp2 };

  std::shared_ptr<ServerCore> core_;
  boost::asio::ip::tcp::socket socket_;
  const std::string remote_;
  const std::chrono::steady_clock::time_point accepted_;
  std::atomic<State> state_{kNew};
  std::atomic<int> delivering_{0};  // Deliver calls whose function has not run yet
  std::atomic<std::int64_t> idle_since_;
  std::atomic<bool> evicting_{false};  // chosen to make room; Evict is on its way
  const std::shared_ptr<AnswerFlow> flow_;
  std::mutex mu_;  // guards everything below

  Mode mode_ = Mode::kDetect;
  // Why every request of this connection is refused (the peer's account),
  // decided at its first request.
  bool peer_checked_ = false;
  std::optional<Refusal> peer_refusal_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  std::array<char, 64 * 1024> readbuf_;
  std::string in_;           // received bytes not yet decoded
  std::string out_pending_;  // bytes to write after the current write
  std::string out_current_;  // bytes of the write in flight

  // HTTP/1.1
  Http1Decoder decoder_;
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
};

}  // namespace http
