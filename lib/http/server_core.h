// The shared state of one http::Server: the I/O threads and their io_context,
// the listener with its connection cap, the live connections with their
// tracking states, and the call pool that runs the handler. Internal to
// lib/http.
//
// Thread-safe where marked: `mu` guards the fields so annotated; the
// acceptor and the fields marked "on accept_strand_" are used only there.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/call_pool.h"
#include "lib/http/handler.h"
#include "lib/http/log_throttle.h"
#include "lib/http/server.h"

namespace http {

class Connection;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(ServerOptions options);
  // Starts the I/O threads; call once, right after construction.
  void StartThreads();
  // Stops the I/O threads and closes everything; the server is gone after.
  void Stop();

  void SetHandler(Handler handler);
  base::Status Listen(std::string_view host, std::string_view port);
  int port() const { return port_.load(); }
  base::Status Serve();
  base::Status Shutdown();

  // Queues `request` on its call lane: the handler runs on a call thread,
  // and its response goes to Connection::OnAnswer with `target` through
  // Hand, unless the connection or the server is gone by then. A streaming
  // response's body is then written on the same call thread
  // (ResponseStream). When the lane is full, returns the overload answer
  // instead, for the caller (on the connection's strand) to send itself.
  std::optional<Response> Call(std::weak_ptr<Connection> conn, std::int32_t target,
                               Request request);
  // Runs `fn` on the connection's strand; false when the connection or the
  // server is gone (then `fn` never runs). Any thread.
  bool Hand(const std::weak_ptr<Connection>& conn, std::function<void(Connection&)> fn);
  // Looks up the peer's account off the I/O threads and hands the verdict
  // to Connection::OnPeerChecked. A full lookup queue refuses at once.
  void CheckPeer(std::weak_ptr<Connection> conn, const boost::asio::ip::tcp::endpoint& local,
                 const boost::asio::ip::tcp::endpoint& peer, const std::string& remote);
  // Whether `request` runs inline (ServerOptions::inline_of), and running it
  // so: the handler's response, on the calling (I/O) thread.
  bool RunsInline(const Request& request) const {
    return options_.inline_of && options_.inline_of(request);
  }
  Response CallInline(Request request);

  // Drops a closed connection from the table; a paused accept loop resumes.
  void Unregister(Connection* conn);
  bool shutting_down() const { return shutting_down_.load(); }
  const ServerOptions& options() const { return options_; }

 private:
  struct CallTask;
  void Accept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  // Pauses accepting after a temporary failure; out of descriptors with a
  // connection waiting, it also frees one by evicting an idle connection.
  void BackOff(const boost::system::error_code& ec);
  void ResumeAccept();
  // Asks the connection idle longest to close; false when none is idle.
  // `closing`, when given, receives how many connections are closing so,
  // this one included.
  bool EvictIdlestLocked(std::size_t* closing = nullptr);  // under conns_mu_
  // Stops accepting until a connection closes (Unregister), or `at_most`.
  void PauseUntilOneCloses(std::chrono::milliseconds at_most);
  void Log(std::string_view line) const;
  void Finish(base::Status result);

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  const ServerOptions options_;
  // One event loop per I/O thread; a connection lives on one loop, chosen in
  // turn at accept, so that a read, its call and its answer stay on one
  // thread without waking another. Loop 0 also runs the acceptor.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> work_;
  std::atomic<std::size_t> next_loop_{0};
  std::vector<std::thread> threads_;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> accept_strand_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // on accept_strand_
  std::unique_ptr<boost::asio::steady_timer> retry_timer_;    // on accept_strand_
  std::chrono::milliseconds retry_delay_{0};                  // on accept_strand_
  bool retry_pending_ = false;       // the retry timer is armed; on accept_strand_
  bool pause_logged_ = false;        // the last pause was logged; on accept_strand_
  std::atomic<bool> paused_{false};  // accepting waits for a descriptor to free up
  std::string listen_text_;          // for accept errors
  std::atomic<int> port_{0};
  std::atomic<bool> shutting_down_{false};
  CallPool pool_;
  // The peer lookups (netlink, or a read of /proc/net): never on an I/O
  // thread.
  CallPool lookups_;
  // Given to every request; cancelled by Stop before it waits for handlers.
  const std::pair<base::Context::Ptr, base::Context::CancelFunc> scope_;
  // Accept pauses and refusals at the cap, at most a pair of lines per
  // interval each.
  LogThrottle notices_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Handler> handler_;  // guarded by mu_
  std::atomic<bool> alive_{true};           // false once Stop began; written under mu_
  int handing_ = 0;                         // threads in Hand; guarded by mu_
  std::condition_variable handed_;          // handing_ fell to 0 after Stop began
  bool listening_ = false;                  // guarded by mu_
  bool serving_ = false;                    // guarded by mu_
  bool done_ = false;                       // Serve may return; guarded by mu_
  base::Status result_;                     // what Serve returns; guarded by mu_
  // The connection table has a lock of its own, so that scanning it for the
  // connection idle longest never holds up a call.
  mutable std::mutex conns_mu_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_;  // guarded by conns_mu_
};

}  // namespace http
