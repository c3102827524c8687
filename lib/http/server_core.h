// The shared state of one http::Server: the I/O threads and their io_context,
// the listener, the live connections with their tracking states, and the
// call pool that runs the handler. Internal to lib/http.
//
// Thread-safe where marked: `mu` guards the fields so annotated; the
// acceptor is used only on `accept_strand`.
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

#include "lib/base/error.h"
#include "lib/http/call_pool.h"
#include "lib/http/handler.h"
#include "lib/http/server.h"

namespace http {

class Connection;

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  using Reply = std::function<void(Connection&, Response)>;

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

  // Runs the handler for `request` on a call thread, then `reply` under the
  // connection's lock (see Connection::Deliver), unless the connection or the
  // server is gone by then.
  void Call(std::weak_ptr<Connection> conn, Request request, Reply reply);

  void Unregister(Connection* conn);
  bool shutting_down() const { return shutting_down_.load(); }
  const ServerOptions& options() const { return options_; }

 private:
  void Accept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void Finish(base::Status result);

  const ServerOptions options_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> accept_strand_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // on accept_strand_
  std::unique_ptr<boost::asio::steady_timer> retry_timer_;    // on accept_strand_
  std::chrono::milliseconds retry_delay_{0};                  // on accept_strand_
  std::string listen_text_;                                   // for accept errors
  std::atomic<int> port_{0};
  std::atomic<bool> shutting_down_{false};
  CallPool pool_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Handler> handler_;  // guarded by mu_
  bool alive_ = true;                       // false once Stop began; guarded by mu_
  int delivering_ = 0;                      // call threads handing over; guarded by mu_
  std::condition_variable delivered_;       // delivering_ fell to 0 after Stop began
  bool listening_ = false;                  // guarded by mu_
  bool serving_ = false;                    // guarded by mu_
  bool done_ = false;                       // Serve may return; guarded by mu_
  base::Status result_;                     // what Serve returns; guarded by mu_
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns_;  // guarded by mu_
};

}  // namespace http
