#include "lib/http/server_core.h"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <cassert>
#include <cerrno>
#include <future>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/base/time_slice.h"
#include "lib/http/connection.h"
#include "lib/http/listen.h"
#include "lib/http/log_throttle.h"
#include "lib/http/response_stream.h"

namespace http {
namespace asio = boost::asio;
namespace {

// Accept failures that pass: retried after a pause, as Go's server does.
bool IsTemporary(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool IsOutOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Threads running network I/O, one event loop each; connections are dealt
// to them in turn.
constexpr int kIoThreads = 2;

constexpr auto kFirstRetry = std::chrono::milliseconds(5);
// Connections asked to close for newcomers and not closed yet, at most,
// before accepting waits for one of them.
constexpr std::size_t kMostClosingForRoom = 4;
constexpr auto kLastRetry = std::chrono::seconds(1);

Response RunHandler(const Handler* handler, Request& request) {
  if (!handler || !*handler) return PlainTextError(500, "http: no handler");
  try {
    return (*handler)(request);
  } catch (...) {
    return PlainTextError(500, "Internal Server Error");
  }
}

}  // namespace

// One queued call. A named type, so that a call its lane refused can still
// give its request to the overload answer.
struct ServerCore::CallTask {
  std::shared_ptr<ServerCore> self;
  std::weak_ptr<Connection> conn;
  std::int32_t target = 0;
  std::shared_ptr<const Handler> handler;
  Request request;

  void operator()() {
    std::shared_ptr<AnswerFlow> flow;
    {
      // A call whose connection closed while it waited has no one to answer.
      auto c = conn.lock();
      if (!c || c->state() == Connection::kClosed) return;
      flow = c->flow();
    }
    Response response = RunHandler(handler.get(), request);
    StreamBody body = std::move(response.stream);
    response.stream = nullptr;
    if (!body) {
      Deliver(std::move(response), nullptr);
      return;
    }
    auto writer =
        std::make_shared<ResponseStream>(self, conn, target, std::move(flow), request.scope);
    if (!Deliver(std::move(response), writer->cancel())) return;
    std::optional<Headers> trailers;
    try {
      trailers = body(*writer);
    } catch (...) {
      // The head is out: all that is left is to cut the body short.
    }
    writer->Finish(std::move(trailers));
  }

  // Hands the response (a streaming one's head) to the connection.
  bool Deliver(Response response, base::Context::CancelFunc gone) {
    return self->Hand(conn, [target = target, response = std::move(response),
                             gone = std::move(gone)](Connection& c) mutable {
      c.OnAnswer(target, std::move(response), std::move(gone));
    });
  }
};

bool ServerCore::Hand(const std::weak_ptr<Connection>& conn, std::function<void(Connection&)> fn) {
  {
    std::lock_guard lock(mu_);
    if (!alive_) return false;
    ++handing_;
  }
  bool handed = false;
  if (auto c = conn.lock(); c && c->state() != Connection::kClosed) {
    handed = true;
    asio::post(c->executor(), [c, fn = std::move(fn)] { fn(*c); });
  }
  std::lock_guard lock(mu_);
  if (--handing_ == 0 && !alive_) handed_.notify_all();
  return handed;
}

void ServerCore::CheckPeer(std::weak_ptr<Connection> conn, const asio::ip::tcp::endpoint& local,
                           const asio::ip::tcp::endpoint& peer, const std::string& remote) {
  std::function<void()> task = [self = shared_from_this(), conn, local, peer, remote] {
    auto verdict = self->options_.admission->CheckPeer(local, peer, remote);
    self->Hand(conn, [verdict = std::move(verdict)](Connection& c) mutable {
      c.OnPeerChecked(std::move(verdict));
    });
  };
  if (lookups_.Submit(0, task)) return;
  Refusal busy;
  busy.kind = Refusal::Kind::kAccount;
  busy.remote_address = remote;
  busy.lookup_error = "too many connections waiting for their account check";
  Hand(conn, [busy = std::move(busy)](Connection& c) mutable { c.OnPeerChecked(std::move(busy)); });
}

ServerCore::ServerCore(ServerOptions options)
    : options_(std::move(options)),
      pool_(options_.lanes),
      lookups_({CallLane{.max_threads = 2, .max_queued = 1024}}),
      scope_(base::Context::WithCancel(base::Context::Background())),
      notices_(
          [log = options_.log](std::string_view line) {
            if (log) log(line);
          },
          {}) {
  for (int i = 0; i < kIoThreads; ++i) {
    // Run by one thread each (other threads only post to it).
    loops_.push_back(std::make_unique<asio::io_context>(1));
    work_.emplace_back(loops_.back()->get_executor());
    // A timer makes the loop's reactor, and so its descriptors, now instead
    // of at its first connection, when they may have run out.
    asio::steady_timer reactor_now(*loops_.back());
  }
  accept_strand_.emplace(asio::make_strand(loops_[0]->get_executor()));
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(*accept_strand_);
  retry_timer_ = std::make_unique<asio::steady_timer>(*accept_strand_);
}

void ServerCore::StartThreads() {
  for (auto& loop : loops_) {
    threads_.emplace_back([ioc = loop.get()] {
      // Answers wait for this thread to be scheduled: let it preempt busy
      // threads (the uploads) as soon as it wakes. Without it, just later.
      (void)base::RequestShortTimeSlice();
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          // A completion handler threw; keep the thread serving.
        }
      }
    });
  }
}

void ServerCore::Stop() {
  // Handlers that watch the scope may end early; the pool waits for all.
  scope_.second();
  {
    std::unique_lock lock(mu_);
    alive_ = false;
    done_ = true;
    // A call thread may be posting to a connection: the io_context must
    // outlive that.
    handed_.wait(lock, [&] { return handing_ == 0; });
  }
  shutting_down_ = true;
  cv_.notify_all();
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    assert(t.get_id() != std::this_thread::get_id() && "http::Server destroyed on an I/O thread");
    t.join();
  }
  threads_.clear();
  // No I/O thread runs now: close everything directly.
  boost::system::error_code ec;
  retry_timer_->cancel();
  acceptor_->close(ec);
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& [p, c] : conns) c->Close();
  conns.clear();
  retry_timer_.reset();
  acceptor_.reset();
  accept_strand_.reset();
  // Destroys the handlers still queued, and with them the last connections.
  loops_.clear();
  // Drops the calls still queued and joins the call threads once their
  // handlers return.
  pool_.Stop();
  lookups_.Stop();
}

void ServerCore::SetHandler(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

base::Status ServerCore::Listen(std::string_view host, std::string_view port) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return {};  // Serve will return at once
  if (listening_) return base::Fail("http: server already listening");
  if (auto st = OpenListener(*acceptor_, host, port); !st) return st;
  boost::system::error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  port_ = ec ? 0 : ep.port();
  listen_text_ = host.empty() ? ":" + std::to_string(port_.load()) : EndpointText(ep);
  listening_ = true;
  return {};
}

base::Status ServerCore::Serve() {
  std::unique_lock lock(mu_);
  if (shutting_down_ || done_) return result_;
  if (!listening_) return base::Fail("http: Serve called before Listen");
  if (serving_) return base::Fail("http: Serve called twice");
  serving_ = true;
  asio::post(*accept_strand_, [self = shared_from_this()] { self->Accept(); });
  cv_.wait(lock, [&] { return done_; });
  return result_;
}

void ServerCore::Finish(base::Status result) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

base::Status ServerCore::Shutdown() {
  bool listening;
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    listening = listening_;
  }
  Finish({});
  if (listening) {
    auto close = [this] {
      boost::system::error_code ec;
      retry_pending_ = false;
      retry_timer_->cancel();
      acceptor_->close(ec);
    };
    if (accept_strand_->running_in_this_thread()) {
      close();
    } else {
      std::promise<void> closed;
      asio::post(*accept_strand_, [&] {
        close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
  }
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    for (auto& entry : conns_) conns.push_back(entry.second);
  }
  // Each connection is looked at on its own strand, where its state changes:
  // a response that has left has also made its connection idle there.
  bool on_io_thread = false;
  for (auto& t : threads_) on_io_thread |= t.get_id() == std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = conns.size();
  bool busy = false;
  for (auto& c : conns) {
    auto look = [&, c] {
      bool b = c->CloseIfIdleForShutdown();
      std::lock_guard lock(mu);
      busy |= b;
      --pending;
      cv.notify_all();
    };
    if (on_io_thread) {
      // Cannot wait for a strand here: judged by the state as it reads now.
      Connection::State st = c->state();
      bool idle = st == Connection::kHttp2 || st == Connection::kClosed ||
                  st == Connection::kIdle ||
                  (st == Connection::kNew && std::chrono::steady_clock::now() - c->accepted() >=
                                                 options_.new_connection_grace);
      busy |= !idle;
      if (idle) asio::post(c->executor(), [c] { (void)c->CloseIfIdleForShutdown(); });
      --pending;
    } else {
      asio::post(c->executor(), look);
    }
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return pending == 0; });
  if (busy) return base::Fail(base::Error::Canceled());
  return {};
}

void ServerCore::Accept() {
  if (!acceptor_->is_open()) return;
  auto& loop = *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  acceptor_->async_accept(asio::make_strand(loop.get_executor()),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      asio::ip::tcp::socket socket) {
                            self->OnAccept(ec, std::move(socket));
                          });
}

void ServerCore::OnAccept(const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
  if (ec) {
    if (shutting_down_ || ec == asio::error::operation_aborted) return;
    if (IsTemporary(ec)) {
      BackOff(ec);
      return;
    }
    Finish(base::Fail(
        base::Sprintf("accept tcp %s: %s", listen_text_, base::LowerReason(ec.message()))));
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    return;
  }
  if (retry_delay_.count() != 0) {
    retry_delay_ = std::chrono::milliseconds(0);
    if (pause_logged_) Log("http: accepting connections again");
    pause_logged_ = false;
  }
  bool admit = false;
  std::size_t open = 0;
  std::size_t closing = 0;  // connections asked to close for room, not yet closed
  {
    std::lock_guard lock(conns_mu_);
    open = conns_.size();
    admit = alive_ && (open < options_.max_connections || EvictIdlestLocked(&closing));
  }
  boost::system::error_code ignored;
  if (!admit) {
    // At the cap with every connection busy: this one waits for nothing.
    if (notices_.Admit("cap", [](std::string_view n, int s) {
          return base::Sprintf("http: closed %s more new connections in the last %d s: none idle",
                               n, s);
        })) {
      Log(base::Sprintf("http: %d connections open and none idle: closing new connections",
                        static_cast<int>(open)));
    }
    socket.close(ignored);
    Accept();
    return;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto remote = socket.remote_endpoint(ignored);
  auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket),
                                           ignored ? std::string() : EndpointText(remote));
  {
    std::lock_guard lock(conns_mu_);
    if (alive_) conns_[conn.get()] = conn;
  }
  // The connection lives on its own strand from now on.
  asio::post(conn->executor(), [conn] { conn->Start(); });
  if (closing >= kMostClosingForRoom) {
    // Each newcomer let in at the cap holds a descriptor until the connection
    // closing for it has gone: a burst of them waits in the backlog until one
    // has, instead of taking the descriptors kept for the rest.
    PauseUntilOneCloses(std::chrono::milliseconds(50));
    return;
  }
  Accept();
}

void ServerCore::PauseUntilOneCloses(std::chrono::milliseconds at_most) {
  paused_ = true;
  retry_pending_ = true;
  retry_timer_->expires_after(at_most);
  retry_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& e) {
    if (e || !self->retry_pending_) return;
    self->retry_pending_ = false;
    self->paused_ = false;
    self->Accept();
  });
}

void ServerCore::BackOff(const boost::system::error_code& ec) {
  if (retry_delay_.count() == 0) {
    // Paused and resumed again and again (a flood at the descriptor limit):
    // one pair of lines per reason and interval, then a count.
    std::string reason = base::LowerReason(ec.message());
    pause_logged_ = notices_.Admit(
        "accept " + reason, [listen = listen_text_, reason](std::string_view n, int s) {
          return base::Sprintf("http: accept tcp %s: %s; paused %s more times in the last %d s",
                               listen, reason, n, s);
        });
    if (pause_logged_)
      Log(base::Sprintf("http: accept tcp %s: %s; retrying", listen_text_, reason));
  }
  retry_delay_ = retry_delay_.count() == 0
                     ? kFirstRetry
                     : std::min<std::chrono::milliseconds>(retry_delay_ * 2, kLastRetry);
  if (IsOutOfDescriptors(ec)) {
    // A connection that closes gives its descriptor back: accept again then
    // (see Unregister) rather than only when the timer runs out. Accepting
    // fails so whether or not a connection waits; only when one does is an
    // idle connection closed for it.
    paused_ = true;
    pollfd listener{acceptor_->native_handle(), POLLIN, 0};
    if (poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN)) {
      std::lock_guard lock(conns_mu_);
      EvictIdlestLocked();
    }
  }
  retry_pending_ = true;
  retry_timer_->expires_after(retry_delay_);
  retry_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& e) {
    if (e || !self->retry_pending_) return;
    self->retry_pending_ = false;
    self->paused_ = false;
    self->Accept();
  });
}

void ServerCore::ResumeAccept() {
  if (!retry_pending_ || shutting_down_) return;
  retry_pending_ = false;
  paused_ = false;
  retry_timer_->cancel();
  Accept();
}

bool ServerCore::EvictIdlestLocked(std::size_t* closing_out) {
  Connection* victim = nullptr;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  std::size_t closing = 0;
  for (auto& [p, c] : conns_) {
    std::int64_t since = c->idle_since();
    if (c->evicting()) ++closing;
    if (since != Connection::kBusy && since < oldest && !c->evicting()) {
      oldest = since;
      victim = p;
    }
  }
  if (closing_out) *closing_out = closing + (victim ? 1 : 0);
  if (!victim) return false;
  std::shared_ptr<Connection> c = conns_[victim];
  c->MarkEvicting();
  asio::post(c->executor(), [c] { c->Evict(); });
  return true;
}

void ServerCore::Log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

void ServerCore::Unregister(Connection* conn) {
  std::shared_ptr<Connection> keep;  // dropped after the lock
  {
    std::lock_guard lock(conns_mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    keep = std::move(it->second);
    conns_.erase(it);
    if (!paused_ || !alive_ || !accept_strand_) return;
    asio::post(*accept_strand_, [self = shared_from_this()] { self->ResumeAccept(); });
  }
}

Response ServerCore::CallInline(Request request) {
  request.scope = scope_.first;
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  return RunHandler(handler.get(), request);
}

std::optional<Response> ServerCore::Call(std::weak_ptr<Connection> conn, std::int32_t target,
                                         Request request) {
  request.scope = scope_.first;
  std::size_t lane = options_.lane_of ? options_.lane_of(request) : 0;
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  std::function<void()> task =
      CallTask{shared_from_this(), std::move(conn), target, std::move(handler), std::move(request)};
  if (pool_.Submit(lane, task)) return std::nullopt;
  Request& refused = task.target<CallTask>()->request;
  Response answer = PlainTextError(503, "http: server overloaded");
  if (options_.overloaded) {
    try {
      answer = options_.overloaded(refused);
    } catch (...) {
    }
  }
  // Written on the network thread: it cannot stream.
  answer.stream = nullptr;
  return answer;
}

}  // namespace http
