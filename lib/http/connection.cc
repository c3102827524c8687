#include "lib/http/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "lib/http/h2c.h"
#include "lib/http/http1_response.h"
#include "lib/http/server_core.h"

namespace http {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
constexpr std::size_t kWriteChunk = 1 << 20;
// Answer bytes a connection holds unsent before the writers of streaming
// bodies wait and new HTTP/2 requests wait for their handler (see
// answer_flow.h).
constexpr std::size_t kAnswerBound = 1 << 20;
// What an HTTP/1.1 connection reads ahead while it streams a response: only
// to learn that the client has gone.
constexpr std::size_t kReadAheadWhileStreaming = 64 << 10;

// What a refused peer may send before it is answered: enough for a request
// header, never a body.
constexpr std::size_t kRefusedPeerBytes = 64 << 10;

void AppendFrameHeader(std::string& out, std::size_t length, char type, char flags,
                       std::uint32_t stream) {
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += type;
  out += flags;
  out += static_cast<char>(stream >> 24);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
}

// The frames a refused HTTP/2 peer gets, made without a session (nothing it
// sent is decoded). First the server's SETTINGS (empty) and an ACK of the
// peer's, which clients wait for before they send a request.
std::string RefusedHttp2Settings() {
  std::string out;
  AppendFrameHeader(out, 0, 0x4, 0, 0);
  AppendFrameHeader(out, 0, 0x4, 0x1, 0);
  return out;
}

// Then, when `stream` names the peer's first request, a 403 with `text` on
// it (HPACK literals only, which need no shared table), and GOAWAY naming
// that stream as the last, with NO_ERROR; without a request, GOAWAY naming
// none, with REFUSED_STREAM.
std::string RefusedHttp2(std::uint32_t stream, std::string_view text) {
  text = text.substr(0, 1024);
  std::string out;
  if (stream != 0) {
    constexpr std::string_view kContentType = "text/plain; charset=utf-8";
    std::string block;
    block += '\x08';  // :status, a literal with the static table's name 8
    block += '\x03';
    block += "403";
    block += '\x0f';  // content-type, the static table's name 31
    block += '\x10';
    block += static_cast<char>(kContentType.size());
    block += kContentType;
    AppendFrameHeader(out, block.size(), 0x1, 0x4, stream);  // HEADERS, END_HEADERS
    out += block;
    AppendFrameHeader(out, text.size() + 1, 0x0, 0x1, stream);  // DATA, END_STREAM
    out += text;
    out += '\n';
  }
  AppendFrameHeader(out, 8, 0x7, 0, 0);
  out += static_cast<char>(stream >> 24);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out.append(stream != 0 ? std::string_view("\x00\x00\x00\x00", 4)
                         : std::string_view("\x00\x00\x00\x07", 4));
  return out;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

H2Limits LimitsFrom(const ServerOptions& o) {
  H2Limits l;
  l.max_body_bytes = o.max_body_bytes;
  l.max_buffered_bytes = o.max_body_bytes;
  l.max_header_list_bytes = static_cast<std::uint32_t>(o.max_header_bytes);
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
      timer_(socket_.get_executor()),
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

void Connection::Post(std::function<void(Connection&)> fn) {
  asio::post(executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

void Connection::Start() {
  const auto& admission = core_->options().admission;
  if (!admission || !admission->checks_peers()) {
    Read();
    return;
  }
  // Nothing is read before the verdict; the lookup runs off this thread.
  boost::system::error_code local_ec, peer_ec;
  auto local = socket_.local_endpoint(local_ec);
  auto peer = socket_.remote_endpoint(peer_ec);
  if (local_ec || peer_ec) {
    Refusal r;
    r.kind = Refusal::Kind::kAccount;
    r.remote_address = remote_;
    r.lookup_error = "endpoints: " + (local_ec ? local_ec : peer_ec).message();
    OnPeerChecked(std::move(r));
    return;
  }
  core_->CheckPeer(weak_from_this(), local, peer, remote_);
}

void Connection::OnPeerChecked(std::optional<Refusal> refusal) {
  if (closed_) return;
  if (!refusal) {
    Read();
    return;
  }
  peer_refusal_ = core_->options().admission->Refuse(*refusal);
  mode_ = Mode::kRefused;
  ArmTimer();
  Read();
}

void Connection::AnswerRefusedPeer() {
  if (response_queued_) return;
  std::size_t n = std::min(in_.size(), kPreface.size());
  bool http2 = std::string_view(in_).substr(0, n) == kPreface.substr(0, n);
  if (!http2) {
    // HTTP/1.x: the 403 and the close, whatever the request says.
    in_.clear();
    close_after_write_ = true;
    response_queued_ = true;
    QueueWrite(SerializeHttp1Response(*peer_refusal_, true, false));
    return;
  }
  // HTTP/2: frames are skipped by their headers until the first request's
  // header block ends, so that it can be answered 403; their payloads are
  // neither decoded nor kept.
  std::uint32_t stream = 0;
  std::size_t at = kPreface.size();
  while (n == kPreface.size() && in_.size() >= at + 9) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[at + i]); };
    std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    unsigned type = byte(3), flags = byte(4);
    std::uint32_t id = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
                       (std::uint32_t{byte(7)} << 8) | byte(8);
    if (in_.size() < at + 9 + length) break;
    at += 9 + length;
    if ((type == 0x1 || type == 0x9) && (flags & 0x4) && (id & 1)) {
      stream = id;
      break;
    }
  }
  if (n == kPreface.size() && !refused_settings_sent_) {
    refused_settings_sent_ = true;
    QueueWrite(RefusedHttp2Settings());
  }
  // Keep only the unparsed rest (the preface stays, to know it was seen).
  if (n == kPreface.size()) in_.erase(kPreface.size(), at - kPreface.size());
  if (stream == 0 && refused_seen_ < kRefusedPeerBytes) {
    Read();
    return;
  }
  std::string_view text = peer_refusal_->body;
  if (text.ends_with('\n')) text.remove_suffix(1);
  in_.clear();
  close_after_write_ = true;
  response_queued_ = true;
  QueueWrite(RefusedHttp2(stream, text));
}

std::optional<Response> Connection::Screen(const Request& request) {
  const auto& admission = core_->options().admission;
  if (!admission) return std::nullopt;
  Request r = request;
  r.remote_address = remote_;
  if (auto refusal = admission->CheckRequest(r)) return admission->Refuse(*refusal);
  return std::nullopt;
}

bool Connection::CloseIfIdleForShutdown() {
  State s = state_.load();
  if (s == kHttp2 || s == kClosed) return false;
  if (s == kIdle || (s == kNew && std::chrono::steady_clock::now() - accepted_ >=
                                      core_->options().new_connection_grace)) {
    Close();
    return false;
  }
  return true;
}

void Connection::Evict() {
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
  Close();
}

void Connection::NoteIdle(bool activity) {
  bool busy = mode_ == Mode::kHttp2 ? session_ && session_->active_requests() > 0 : busy_;
  if (busy) {
    idle_since_.store(kBusy, std::memory_order_relaxed);
  } else if (activity || idle_since_.load(std::memory_order_relaxed) == kBusy) {
    idle_since_.store(Now(), std::memory_order_relaxed);
  }
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  state_ = kClosed;
  flow_->Close();
  if (auto gone = std::exchange(h1_stream_gone_, nullptr)) gone();
  if (session_) session_->CancelStreams();
  parked_.clear();
  boost::system::error_code ec;
  timer_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  core_->Unregister(this);
}

void Connection::Read() {
  if (reading_ || closed_) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(readbuf_),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  switch (mode_) {
    case Mode::kRefused:
      refused_seen_ += n;
      in_.append(readbuf_.data(), n);
      AnswerRefusedPeer();
      return;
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
  auto session = NewHttp2Session();
  if (!session) {
    Close();
    return;
  }
  StartHttp2(std::move(session));
  std::string bytes = std::move(in_);
  in_.clear();
  ReceiveHttp2(bytes);
}

std::unique_ptr<H2Session> Connection::NewHttp2Session() {
  auto session = H2Session::New(
      [this](std::int32_t id, Request r) { OnHttp2Request(id, std::move(r)); }, remote_,
      LimitsFrom(core_->options()), [this](const Request& r) { return Screen(r); });
  if (!session) return nullptr;
  return std::move(*session);
}

void Connection::ProcessHttp1() {
  if (h1_streaming_ && !closed_) {
    // Reading on shows when the client goes away while the body is written
    // over time; pipelined requests wait in `in_` up to a bound.
    if (in_.size() < kReadAheadWhileStreaming) Read();
    return;
  }
  while (!busy_ && !closed_ && !close_after_write_) {
    if (!in_.empty() && !request_began_) {
      request_began_ = std::chrono::steady_clock::now();
      ArmTimer();
    }
    Http1Event ev = decoder_.Next(in_);
    switch (ev.kind) {
      case Http1Event::kNeedMore:
        Read();
        return;
      case Http1Event::kHeaderDone:
        state_ = kActive;
        if (auto refused = Screen(ev.request)) {
          if (!ev.body_follows) {
            // Answered in its turn when the (bodiless) request comes out.
            screened_out_ = std::move(refused);
            break;
          }
          // Refused before any of its body is read; the connection ends
          // with the answer.
          busy_ = true;
          keep_alive_ = false;
          head_ = ev.request.method == "HEAD";
          request_began_.reset();
          OnHttp1Response(std::move(*refused));
          return;
        }
        if (ev.expect_continue) QueueWrite("HTTP/1.1 100 Continue\r\n\r\n");
        break;
      case Http1Event::kError: {
        state_ = kActive;
        busy_ = true;
        keep_alive_ = false;
        head_ = false;
        request_began_.reset();
        Response r;
        r.status = ev.status;
        r.headers.Set("Content-Type", "text/plain; charset=utf-8");
        r.body = ev.text;
        OnHttp1Response(std::move(r));
        return;
      }
      case Http1Event::kRequest:
        request_began_.reset();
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
  if (auto refused = std::exchange(screened_out_, std::nullopt)) {
    // Answered on the strand's next turn, as a handler's response would be,
    // so that a run of pipelined refused requests does not recurse. A
    // refused upgrade stays HTTP/1.1.
    Post([r = std::move(*refused)](Connection& c) mutable { c.OnHttp1Response(std::move(r)); });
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
  Write();
}

void Connection::OnHttp1Response(Response response) {
  if (closed_ || mode_ != Mode::kHttp1) return;
  bool close = !keep_alive_ || core_->shutting_down() ||
               HeaderHasToken(response.headers, "Connection", "close");
  close_after_write_ = close;
  response_queued_ = true;
  QueueWrite(SerializeHttp1Response(response, close, head_));
}

void Connection::StartHttp1Stream(Response head, base::Context::CancelFunc gone) {
  if (h1_streaming_) {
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
    Close();
    return;
  }
  response_queued_ = true;
  QueueWrite(h1_body_ && h1_chunked_ ? kHttp1LastChunk : std::string_view());
}

void Connection::Upgrade(Request request) {
  Response failed;
  failed.status = 500;
  auto payload = Http2SettingsPayload(request.headers);
  if (!payload) {
    OnHttp1Response(std::move(failed));
    return;
  }
  auto session = NewHttp2Session();
  if (!session) {
    OnHttp1Response(std::move(failed));
    return;
  }
  // The 101 goes out before any HTTP/2 frame: queue it before the session
  // produces its SETTINGS.
  mode_ = Mode::kHttp2;
  QueueWrite(kSwitching);
  StartHttp2(std::move(session));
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
  request_began_.reset();
  session_ = std::move(session);
}

void Connection::ReceiveHttp2(std::string_view data) {
  if (closed_) return;
  if (!h2_broken_ && !data.empty()) {
    if (auto st = session_->Receive(data); !st) {
      session_->Terminate();
      h2_broken_ = true;
    }
  }
  if (session_->has_unfinished()) ArmTimer();
  Write();
  if (!h2_broken_) Read();
}

void Connection::OnHttp2Request(std::int32_t stream_id, Request request) {
  if (flow_->over() || !parked_.empty()) {
    // The client is not taking its answers: the request waits before its
    // handler until they drain (DispatchParked).
    parked_.emplace_back(stream_id, std::move(request));
    return;
  }
  DispatchHttp2(stream_id, std::move(request));
}

void Connection::DispatchHttp2(std::int32_t stream_id, Request request) {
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

void Connection::DispatchParked() {
  dispatch_posted_ = false;
  if (closed_ || !session_ || h2_broken_) return;
  while (!parked_.empty() && !flow_->over()) {
    auto [id, request] = std::move(parked_.front());
    parked_.pop_front();
    DispatchHttp2(id, std::move(request));
  }
  Write();
}

void Connection::QueueWrite(std::string_view data) {
  out_pending_.append(data);
  Write();
}

void Connection::Write() {
  WriteSome();
  PublishHeld();
}

void Connection::PublishHeld() {
  if (closed_) return;
  std::size_t held = out_pending_.size() + out_current_.size();
  if (session_) held += session_->unsent_body_bytes();
  if (held != 0 && last_held_ == 0) {
    last_progress_ = std::chrono::steady_clock::now();
    ArmTimer();
  }
  last_held_ = held;
  flow_->SetHeld(held);
  if (!parked_.empty() && !flow_->over() && !dispatch_posted_) {
    // Not from here: Write may run inside the session's callbacks.
    dispatch_posted_ = true;
    Post([](Connection& c) { c.DispatchParked(); });
  }
}

// Writes what is queued, and what the HTTP/2 session has to send, straight to
// the (non-blocking) socket; only the rest of a write the socket cannot take
// at once goes out asynchronously, and Write resumes when it is done.
void Connection::WriteSome() {
  while (!writing_ && !closed_) {
    if (out_pending_.empty() && session_) {
      std::size_t before = session_->unsent_body_bytes();
      if (auto st = session_->Send(out_pending_, kWriteChunk); !st) {
        Close();
        return;
      }
      if (session_->unsent_body_bytes() < before) last_progress_ = std::chrono::steady_clock::now();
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
      Close();
      return;
    }
    if (n > 0) last_progress_ = std::chrono::steady_clock::now();
    if (n == out_pending_.size()) {
      out_pending_.clear();
      continue;
    }
    writing_ = true;
    out_pending_.erase(0, n);
    out_current_.swap(out_pending_);
    asio::async_write(socket_, asio::buffer(out_current_),
                      [self = shared_from_this()](const boost::system::error_code& ec,
                                                  std::size_t n) { self->OnWritten(ec, n); });
    return;
  }
}

void Connection::OnWritten(const boost::system::error_code& ec, std::size_t n) {
  writing_ = false;
  out_current_.clear();
  if (ec) {
    Close();
    return;
  }
  if (n > 0) last_progress_ = std::chrono::steady_clock::now();
  Write();
}

void Connection::OnWritesDrained() {
  if (mode_ == Mode::kRefused) {
    if (response_queued_) Close();
    return;
  }
  if (mode_ == Mode::kHttp2) {
    // During an upgrade the 101 can be out before the session exists.
    if (h2_broken_ || (session_ && session_->Done())) {
      Close();
      return;
    }
    NoteIdle(false);
    return;
  }
  if (!response_queued_) return;
  response_queued_ = false;
  busy_ = false;
  if (close_after_write_ || core_->shutting_down()) {
    Close();
    return;
  }
  state_ = kIdle;
  NoteIdle(false);
  ProcessHttp1();
}

void Connection::ArmTimer() {
  if (timer_armed_ || closed_) return;
  timer_armed_ = true;
  auto limit = core_->options().stall_timeout;
  auto tick = std::clamp<std::chrono::steady_clock::duration>(
      limit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  timer_.expires_after(tick);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->timer_armed_ = false;
    if (!ec) self->OnTimer();
  });
}

void Connection::OnTimer() {
  if (closed_) return;
  auto now = std::chrono::steady_clock::now();
  auto limit = core_->options().stall_timeout;
  bool watch = false;
  if (mode_ == Mode::kRefused) {
    // A refused peer that never says which protocol it speaks.
    if (now - accepted_ >= limit) {
      Close();
      return;
    }
    watch = true;
  }
  if (last_held_ != 0) {
    if (now - last_progress_ >= limit) {
      // Answers that do not leave: the client has stopped taking them.
      Close();
      return;
    }
    watch = true;
  }
  if (request_began_) {
    if (now - *request_began_ >= limit) {
      request_began_.reset();
      busy_ = true;
      keep_alive_ = false;
      head_ = false;
      OnHttp1Response(PlainTextError(408, "http: request not received in time"));
      return;
    }
    watch = true;
  }
  if (session_ && !h2_broken_) {
    session_->ExpireUnfinished(now - limit);
    Write();
    if (session_->has_unfinished()) watch = true;
  }
  if (watch) ArmTimer();
}

}  // namespace http
