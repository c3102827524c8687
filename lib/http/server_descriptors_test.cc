// The server out of file descriptors, in a child process whose descriptor
// limit leaves room for a few connections only: accepting backs off instead
// of spinning, an idle connection is closed to free a descriptor, and serving
// resumes as soon as a connection gives its descriptor back.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "lib/http/test_clients.h"
#include "lib/testutil/temp_dir.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::RawClient;

// The sanitizers' runtime opens descriptors of its own to check memory (a
// pipe for each readability probe of UBSan's vptr check): with the table full
// it reports false errors, so these tests run in the plain build only.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizer runtime needs descriptors itself"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

// A server in a child process with room for `spare` more descriptors. Its
// /block handler never returns.
class ChildServer {
 public:
  // The server's notices go to `log_path` when one is given.
  explicit ChildServer(int spare, const std::string& log_path = "") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      ServerOptions options;
      if (!log_path.empty()) {
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        options.log = [log_fd](std::string_view line) {
          std::string l = std::string(line) + "\n";
          (void)!write(log_fd, l.data(), l.size());
        };
      }
      auto* server = new Server(
          [](Request& r) {
            if (r.path == "/block") std::this_thread::sleep_for(1h);
            Response resp;
            resp.body = "served " + r.path + "\n";
            return resp;
          },
          options);
      if (!server->Listen("127.0.0.1", "0")) _exit(2);
      // New descriptors take the lowest free numbers: the limit leaves
      // `spare` of them, counting the pipe's end, which closes before the
      // server needs the room.
      int limit = 0;
      for (int fd = 0, free = 0; free < spare; ++fd) {
        if (fd == fds[1] || fcntl(fd, F_GETFD) == -1) ++free;
        limit = fd + 1;
      }
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = static_cast<rlim_t>(limit);
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
      int port = server->port();
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(4);
      close(fds[1]);
      (void)server->Serve();
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(fds[0]);
  }
  ~ChildServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // User and system CPU time of the child so far.
  std::chrono::milliseconds CpuTime() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// HTTP/2 with prior knowledge: the preface, an empty SETTINGS frame, and a
// GET of `path` on stream 1 (HPACK literals without indexing).
std::string Http2Get(std::string_view path) {
  std::string block;
  auto field = [&](std::string_view name, std::string_view value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  field(":method", "GET");
  field(":scheme", "http");
  field(":path", path);
  field(":authority", "x");
  std::string out("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  out += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  out += std::string("\x00\x00", 2) + static_cast<char>(block.size());
  out += std::string("\x01\x05\x00\x00\x00\x01", 6);  // HEADERS, END_STREAM | END_HEADERS
  return out + block;
}

// Three busy HTTP/2 connections fill the descriptors: the next connection
// waits in the backlog while accepting backs off (no spinning); closing one
// busy connection gives its descriptor back and the waiting one is served.
TEST(ServerDescriptorsTest, OutOfDescriptorsBacksOffAndResumesWhenOneFrees) {
  SKIP_UNDER_SANITIZERS();
  ChildServer child(3);
  ASSERT_GT(child.port(), 0);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawClient>(child.port()));
    busy.back()->Send(Http2Get("/block"));
    // The server's SETTINGS: accepted and reading.
    ASSERT_FALSE(busy.back()->Receive(std::string_view("\x00\x00\x00\x04\x01", 5), 5s).empty());
  }
  RawClient waiting(child.port());
  ASSERT_TRUE(waiting.connected()) << "the kernel completes the handshake";
  waiting.Send("GET /waiting HTTP/1.1\r\nHost: x\r\n\r\n");
  auto cpu_before = child.CpuTime();
  EXPECT_THAT(waiting.Receive("served", 1500ms), Not(HasSubstr("served")));
  auto cpu = child.CpuTime() - cpu_before;
  EXPECT_LT(cpu, 500ms) << "accepting spun while out of descriptors";

  busy.front().reset();
  EXPECT_THAT(waiting.Receive("served", 5s), HasSubstr("served /waiting"));
  // And the server accepts as before.
  RawClient after(child.port());
  after.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(after.Receive("served", 5s), HasSubstr("served /after"));
}

// Out of descriptors with idle connections open: the one idle longest is
// closed to make room for the newcomer.
TEST(ServerDescriptorsTest, OutOfDescriptorsClosesTheLongestIdleConnection) {
  SKIP_UNDER_SANITIZERS();
  ChildServer child(3);
  ASSERT_GT(child.port(), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(child.port()));
    idle.back()->Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(idle.back()->Receive("served", 5s), HasSubstr("served /idle"));
    std::this_thread::sleep_for(20ms);
  }
  RawClient newcomer(child.port());
  newcomer.Send("GET /newcomer HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer.Receive("served", 5s), HasSubstr("served /newcomer"));
  EXPECT_TRUE(idle[0]->ClosedWithin(2s));
  EXPECT_FALSE(idle[2]->ClosedWithin(100ms));
}

// Newcomer after newcomer at the limit: each one pauses accepting and makes
// an idle connection close for it, yet the log gets one pair of lines, not
// one pair per newcomer.
TEST(ServerDescriptorsTest, PausesOverAndOverLogOncePerInterval) {
  SKIP_UNDER_SANITIZERS();
  testutil::TempDir dir;
  std::string log_path = dir.path() + "/log";
  ChildServer child(3, log_path);
  ASSERT_GT(child.port(), 0);
  int served = 0;
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 200; ++i) {
    open.push_back(std::make_unique<RawClient>(child.port()));
    open.back()->Send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
    served += open.back()->Receive("served", 5s).find("served /n") != std::string::npos;
    if (open.size() > 8) open.erase(open.begin());
  }
  EXPECT_EQ(served, 200);
  std::ifstream in(log_path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 2u) << lines.back();
  EXPECT_THAT(lines[0], HasSubstr("too many open files; retrying"));
}

}  // namespace
}  // namespace http
