#include "lib/http/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "lib/http/h2c.h"
#include "lib/http/http1_response.h"
#include "lib/http/server_core.h"
#include "lib/log/log.h"

namespace http {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
constexpr std::size_t kWriteChunk = 1 << 20;
// Answer bytes a connection holds unsent before the writers of streaming
// bodies wait (see answer_flow.h).
constexpr std::size_t kAnswerBound = 1 << 20;
// What an HTTP/1.1 connection reads ahead while it streams a response: only
// to learn that the client has gone.
constexpr std::size_t kReadAheadWhileStreaming = 64 << 10;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

H2Limits LimitsFrom(const ServerOptions& o) {
  H2Limits l;
  l.max_body_bytes = o.max_body_bytes;
  l.max_buffered_bytes = o.max_connection_buffer_bytes;
  return l;
}

Http1Limits Http1LimitsFrom(const ServerOptions& o) {
  Http1Limits l;
  l.max_body_bytes = o.max_body_bytes;
  l.max_header_bytes = o.max_header_bytes;
  return l;
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket,
                       std::string remote_address)
    : core_(std::move(core)),
      socket_(std::move(socket)),
      remote_(std::move(remote_address)),
      accepted_(std::chrono::steady_clock::now()),
      idle_since_(Now()),
      flow_(std::make_shared<AnswerFlow>(kAnswerBound)),
      decoder_(Http1LimitsFrom(core_->options())) {
  // Writes go straight to the socket first and only wait for it when it is
  // full (see Write).
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

void Connection::Start() {
  PostLocked([](Connection& c) { c.Read(); });
}

std::optional<Response> Connection::Screen(const Request& request) {
  const auto& admission = core_->options().admission;
  if (!admission) return std::nullopt;
  // The peer's account is looked up once, at the first request: a connection
  // that never sends one costs no lookup.
  if (!peer_checked_) {
    peer_checked_ = true;
    peer_refusal_ = admission->CheckPeer(socket_, remote_);
  }
  if (peer_refusal_) return admission->Refuse(*peer_refusal_);
  if (auto refusal = admission->CheckRequest(request)) return admission->Refuse(*refusal);
  return std::nullopt;
}

void Connection::CloseIfIdle() {
  std::lock_guard lock(mu_);
  State s = state_.load();
  if (s == kIdle || (s == kNew && std::chrono::steady_clock::now() - accepted_ >=
                                      core_->options().new_connection_grace)) {
    CloseLocked();
  }
}

void Connection::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Connection::Evict() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (idle_since_.load(std::memory_order_relaxed) == kBusy) {
    // A request came in meanwhile: the connection stays.
    evicting_.store(false, std::memory_order_relaxed);
    return;
  }
  if (mode_ == Mode::kHttp2 && session_) {
    if (!h2_broken_) {
      session_->GoAway();
      h2_broken_ = true;  // read no more; close once the GOAWAY is out
    }
    Write();
    return;
  }
  CloseLocked();
}

void Connection::NoteIdle(bool activity) {
  bool busy = mode_ == Mode::kHttp2 ? session_ && session_->active_requests() > 0 : busy_;
  if (busy) {
    idle_since_.store(kBusy, std::memory_order_relaxed);
  } else if (activity || idle_since_.load(std::memory_order_relaxed) == kBusy) {
    idle_since_.store(Now(), std::memory_order_relaxed);
  }
}

void Connection::Deliver(std::function<void(Connection&)> fn) {
  delivering_.fetch_add(1);
  auto run = [fn = std::move(fn)](Connection& c) {
    c.delivering_.fetch_sub(1);
    fn(c);
  };
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The strand (or another call thread) is busy here and will run it soon.
    PostLocked(std::move(run));
    return;
  }
  run(*this);
}

void Connection::PostLocked(std::function<void(Connection&)> fn) {
  asio::post(executor(), [self = shared_from_this(), fn = std::move(fn)] {
    std::lock_guard lock(self->mu_);
    fn(*self);
  });
}

void Connection::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  state_ = kClosed;
  flow_->Close();
  if (auto gone = std::exchange(h1_stream_gone_, nullptr)) gone();
  if (session_) session_->CancelStreams();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  core_->Unregister(this);
}

void Connection::Read() {
  if (reading_ || closed_) return;
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(readbuf_),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        std::lock_guard lock(self->mu_);
        self->OnRead(ec, n);
      });
}

void Connection::OnRead(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    CloseLocked();
    return;
  }
  switch (mode_) {
    case Mode::kDetect:
      in_.append(readbuf_.data(), n);
      Detect();
      break;
    case Mode::kHttp1:
      in_.append(readbuf_.data(), n);
      ProcessHttp1();
      break;
    case Mode::kHttp2:
      ReceiveHttp2(std::string_view(readbuf_.data(), n));
      break;
  }
  NoteIdle(true);
}

// The client magic alone announces HTTP/2 with prior knowledge; anything that
// departs from it is HTTP/1.x.
void Connection::Detect() {
  std::size_t n = std::min(in_.size(), kPreface.size());
  if (std::string_view(in_).substr(0, n) != kPreface.substr(0, n)) {
    mode_ = Mode::kHttp1;
    ProcessHttp1();
    return;
  }
  if (n < kPreface.size()) {
    Read();
    return;
  }
  auto session =
      H2Session::New([this](std::int32_t id, Request r) { OnHttp2Request(id, std::move(r)); },
                     remote_, LimitsFrom(core_->options()));
  if (!session) {
    CloseLocked();
    return;
  }
  StartHttp2(std::move(*session));
  std::string bytes = std::move(in_);
  in_.clear();
  ReceiveHttp2(bytes);
}

void Connection::ProcessHttp1() {
  if (h1_streaming_ && !closed_) {
    // Reading on shows when the client goes away while the body is written
    // over time; pipelined requests wait in `in_` up to a bound.
    if (in_.size() < kReadAheadWhileStreaming) Read();
    return;
  }
  while (!busy_ && !closed_ && !close_after_write_) {
    Http1Event ev = decoder_.Next(in_);
    switch (ev.kind) {
      case Http1Event::kNeedMore:
        Read();
        return;
      case Http1Event::kHeaderDone:
        state_ = kActive;
        if (ev.expect_continue) QueueWrite("HTTP/1.1 100 Continue\r\n\r\n");
        break;
      case Http1Event::kError: {
        state_ = kActive;
        busy_ = true;
        keep_alive_ = false;
        head_ = false;
        Response r;
        r.status = ev.status;
        r.headers.Set("Content-Type", "text/plain; charset=utf-8");
        r.body = ev.text;
        OnHttp1Response(std::move(r));
        return;
      }
      case Http1Event::kRequest:
        HandleHttp1Request(std::move(ev));
        return;
    }
  }
}

void Connection::HandleHttp1Request(Http1Event ev) {
  state_ = kActive;
  busy_ = true;
  keep_alive_ = ev.keep_alive;
  head_ = ev.request.method == "HEAD";
  chunked_ok_ = ev.request.proto_minor >= 1;
  ev.request.remote_address = remote_;
  if (auto refused = Screen(ev.request)) {
    // Answered on the strand's next turn, as a handler's response would be,
    // so that a run of pipelined refused requests does not recurse. A refused
    // upgrade stays HTTP/1.1.
    PostLocked(
        [r = std::move(*refused)](Connection& c) mutable { c.OnHttp1Response(std::move(r)); });
    return;
  }
  if (IsH2cUpgrade(ev.request.headers)) {
    Upgrade(std::move(ev.request));
    return;
  }
  idle_since_.store(kBusy, std::memory_order_relaxed);
  auto refused = core_->Call(weak_from_this(), 0, std::move(ev.request));
  if (refused) OnHttp1Response(std::move(*refused));
}

void Connection::OnAnswer(std::int32_t target, Response response, base::Context::CancelFunc gone) {
  if (closed_) {
    if (gone) gone();
    return;
  }
  if (mode_ == Mode::kHttp1) {
    if (gone) {
      StartHttp1Stream(std::move(response), std::move(gone));
    } else {
      OnHttp1Response(std::move(response));
    }
    return;
  }
  if (mode_ != Mode::kHttp2 || !session_ || h2_broken_) {
    if (gone) gone();
    return;
  }
  if (gone) {
    if (!session_->RespondStreaming(target, std::move(response), gone)) gone();
  } else {
    session_->Respond(target, std::move(response));
  }
  // Responses delivered right after this one go out in the same write: the
  // last of them writes.
  if (delivering_.load() == 0) Write();
}

void Connection::StartHttp1Stream(Response head, base::Context::CancelFunc gone) {
  if (mode_ != Mode::kHttp1 || h1_streaming_) {
    gone();
    return;
  }
  // Without chunked encoding (HTTP/1.0) the close ends the body.
  bool close = !keep_alive_ || !chunked_ok_ || core_->shutting_down() ||
               HeaderHasToken(head.headers, "Connection", "close");
  close_after_write_ = close;
  h1_streaming_ = true;
  h1_stream_gone_ = std::move(gone);
  h1_body_ = !head_ && Http1BodyAllowed(head.status);
  h1_chunked_ = chunked_ok_ && Http1BodyAllowed(head.status);
  QueueWrite(SerializeHttp1StreamHead(head, close, head_, h1_chunked_));
  ProcessHttp1();
}

void Connection::OnStreamData(std::int32_t target, std::string bytes) {
  flow_->Landed(bytes.size());
  if (closed_) return;
  if (mode_ == Mode::kHttp2) {
    if (!session_ || h2_broken_) return;
    session_->StreamData(target, std::move(bytes));
    Write();
    return;
  }
  if (!h1_streaming_ || !h1_body_) return;
  QueueWrite(h1_chunked_ ? Http1Chunk(bytes) : bytes);
}

void Connection::OnStreamEnd(std::int32_t target, std::optional<Headers> trailers) {
  if (closed_) return;
  if (mode_ == Mode::kHttp2) {
    if (!session_ || h2_broken_) return;
    session_->StreamEnd(target, std::move(trailers));
    Write();
    return;
  }
  if (!h1_streaming_) return;
  h1_streaming_ = false;
  h1_stream_gone_ = nullptr;
  if (!trailers) {
    // A body cut short: the client must not take it for a whole one.
    CloseLocked();
    return;
  }
  response_queued_ = true;
  QueueWrite(h1_body_ && h1_chunked_ ? kHttp1LastChunk : std::string_view());
}

void Connection::OnHttp1Response(Response response) {
  if (closed_ || mode_ != Mode::kHttp1) return;
  bool close = !keep_alive_ || core_->shutting_down() ||
               HeaderHasToken(response.headers, "Connection", "close");
  close_after_write_ = close;
  response_queued_ = true;
  QueueWrite(SerializeHttp1Response(response, close, head_));
}

void Connection::Upgrade(Request request) {
  Response failed;
  failed.status = 500;
  auto payload = Http2SettingsPayload(request.headers);
  if (!payload) {
    OnHttp1Response(std::move(failed));
    return;
  }
  auto session =
      H2Session::New([this](std::int32_t id, Request r) { OnHttp2Request(id, std::move(r)); },
                     remote_, LimitsFrom(core_->options()));
  if (!session) {
    OnHttp1Response(std::move(failed));
    return;
  }
  // The 101 goes out before any HTTP/2 frame: queue it before the session
  // produces its SETTINGS.
  mode_ = Mode::kHttp2;
  QueueWrite(kSwitching);
  StartHttp2(std::move(*session));
  if (auto st = session_->Upgrade(*payload, UpgradedRequest(std::move(request))); !st) {
    session_->Terminate();
    h2_broken_ = true;
  }
  std::string rest = std::move(in_);
  in_.clear();
  ReceiveHttp2(rest);
}

void Connection::StartHttp2(std::unique_ptr<H2Session> session) {
  // Served as HTTP/2 from now on, and no longer the shutdown's concern.
  mode_ = Mode::kHttp2;
  state_ = kHttp2;
  busy_ = false;
  session_ = std::move(session);
}

void Connection::ReceiveHttp2(std::string_view data) {
  if (closed_) return;
  // The calls run inline log as they finish; their lines are written once
  // the answers are on the socket.
  logging::HoldWrites answers_first;
  if (!h2_broken_ && !data.empty()) {
    if (auto st = session_->Receive(data); !st) {
      session_->Terminate();
      h2_broken_ = true;
    }
  }
  Write();
  if (!h2_broken_) Read();
}

void Connection::OnHttp2Request(std::int32_t stream_id, Request request) {
  if (auto refused = Screen(request)) {
    session_->Respond(stream_id, std::move(*refused));
    return;
  }
  if (core_->RunsInline(request)) {
    // Inside the session's callbacks: the write follows once it returns,
    // with the responses of the other requests of the same read.
    Response response = core_->CallInline(std::move(request));
    // A body written over time would hold the I/O thread.
    if (response.stream) response = PlainTextError(500, "http: inline handler streams");
    session_->Respond(stream_id, std::move(response));
    return;
  }
  idle_since_.store(kBusy, std::memory_order_relaxed);
  auto refused = core_->Call(weak_from_this(), stream_id, std::move(request));
  // Inside the session's callbacks: the write follows once it returns.
  if (refused) session_->Respond(stream_id, std::move(*refused));
}

void Connection::QueueWrite(std::string_view data) {
  out_pending_.append(data);
  Write();
}

// Writes what is queued, and what the HTTP/2 session has to send, straight to
// the (non-blocking) socket; only the rest of a write the socket cannot take
// at once goes out asynchronously, and Write resumes when it is done. So a
// response delivered by a call thread usually leaves from that thread.
void Connection::Write() {
  WriteSome();
  PublishHeld();
}

void Connection::PublishHeld() {
  if (closed_) return;
  std::size_t held = out_pending_.size() + out_current_.size();
  if (session_) held += session_->unsent_body_bytes();
  flow_->SetHeld(held);
}

void Connection::WriteSome() {
  while (!writing_ && !closed_) {
    if (out_pending_.empty() && session_) {
      if (auto st = session_->Send(out_pending_, kWriteChunk); !st) {
        CloseLocked();
        return;
      }
    }
    if (out_pending_.empty()) {
      OnWritesDrained();
      return;
    }
    boost::system::error_code ec;
    std::size_t n = socket_.write_some(asio::buffer(out_pending_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
      ec = {};
    }
    if (ec) {
      CloseLocked();
      return;
    }
    if (n == out_pending_.size()) {
      out_pending_.clear();
      continue;
    }
    writing_ = true;
    out_pending_.erase(0, n);
    out_current_.swap(out_pending_);
    asio::async_write(
        socket_, asio::buffer(out_current_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          std::lock_guard lock(self->mu_);
          self->OnWritten(ec);
        });
    return;
  }
}

void Connection::OnWritten(const boost::system::error_code& ec) {
  writing_ = false;
  out_current_.clear();
  if (ec) {
    CloseLocked();
    return;
  }
  Write();
}

void Connection::OnWritesDrained() {
  if (mode_ == Mode::kHttp2) {
    // During an upgrade the 101 can be out before the session exists.
    if (h2_broken_ || (session_ && session_->Done())) {
      CloseLocked();
      return;
    }
    NoteIdle(false);
    return;
  }
  if (!response_queued_) return;
  response_queued_ = false;
  busy_ = false;
  if (close_after_write_ || core_->shutting_down()) {
    CloseLocked();
    return;
  }
  state_ = kIdle;
  NoteIdle(false);
  ProcessHttp1();
}

}  // namespace http
