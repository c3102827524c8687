// Test clients for the server tests: a shell runner for curl and nghttp, and
// a raw TCP client for bytes no well-behaved client sends. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "lib/testutil/shell.h"

namespace http::testing {

using namespace std::chrono_literals;

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command, capturing its standard output; status is the exit
// code (-1 when the command did not exit by itself).
inline CommandResult Shell(const std::string& cmd) {
  testutil::ShellResult r = testutil::RunShell(cmd);
  int st = r.status;
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::move(r.output)};
}

// A plain TCP client for bytes no well-behaved client sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `until` appears, the peer closes, or the time passes.
  std::string Receive(std::string_view until, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // Whether the server closed the connection within the time.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    Receive("", limit);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

}  // namespace http::testing
