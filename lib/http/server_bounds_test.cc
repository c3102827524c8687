// The server's bounds in time and bytes, driven by independent clients: raw
// sockets for HTTP/1.1 requests that stall, python3-h2 for HTTP/2 streams
// that never finish, header blocks that decode to far more than they weigh
// (an HPACK bomb), and a reader that never opens its flow-control window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "lib/http/server.h"
#include "lib/http/test_clients.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::Shell;

const std::string kH2Client =
    "/usr/bin/python3 " + std::string(WUKD_SOURCE_DIR) + "/lib/http/test_h2_client.py ";

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.stall_timeout = 500ms;
    server_ = std::make_unique<Server>(
        [this](Request& r) {
          ++calls_;
          Response resp;
          // /big answers 256 KiB.
          resp.body = r.path.starts_with("/big") ? std::string(256 << 10, 'b') : "echo\n";
          return resp;
        },
        o);
    ASSERT_TRUE(server_->Listen("127.0.0.1", "0"));
    port_ = std::to_string(server_->port());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    (void)server_->Shutdown();
    serving_.wait();
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  std::string port_;
  std::future<base::Status> serving_;
  std::atomic<int> calls_{0};
};

// A request that stops coming, before its header is complete or within its
// body, is answered 408 once stall_timeout has passed since its first byte,
// and the connection closes; the handler never sees it.
TEST_F(BoundsTest, Http1RequestThatStallsIsAnswered408) {
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"body", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000000\r\n\r\nsome"},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nsome\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(std::stoi(port_));
    auto start = std::chrono::steady_clock::now();
    raw.Send(c.bytes);
    std::string got = raw.Receive("in time\n", 5s);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 408 Request Timeout"));
    EXPECT_TRUE(raw.ClosedWithin(2s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
  EXPECT_EQ(calls_.load(), 0);
  // A request that keeps coming is served as ever.
  EXPECT_EQ(Shell("curl -sS http://127.0.0.1:" + port_ + "/").out, "echo\n");
}

// An HTTP/2 stream whose body never comes is answered 408 on its own; the
// connection serves on.
TEST_F(BoundsTest, Http2StreamThatStallsIsAnswered408Alone) {
  auto r = Shell(kH2Client + "unfinished " + port_ + " 2>&1");
  EXPECT_THAT(r.out, HasSubstr("unfinished 408\n"));
  EXPECT_THAT(r.out, HasSubstr("second 200\n"));
  EXPECT_EQ(calls_.load(), 1);
}

// Four streams whose header blocks each decode to about 1 MB from a few KB
// on the wire: together they pass the connection's one budget of 1 MiB, so
// all but the first are reset at once, and nothing reaches the handler. The
// first, whose body never comes, gets its 408 (and the reset that ends a
// stream answered before the client finished).
TEST_F(BoundsTest, Http2HeaderBytesOfAllStreamsShareOneBudget) {
  auto r = Shell(kH2Client + "bomb " + port_ + " 4 2>&1");
  EXPECT_THAT(r.out, HasSubstr("reset 4\n"));
  EXPECT_THAT(r.out, HasSubstr("status 1\n"));
  EXPECT_EQ(calls_.load(), 0);
}

// A reader with a zero window asks for 256 KiB answers one after another:
// once the connection holds 1 MiB of them unsent, further requests wait
// before their handler, and the connection, stuck with nothing leaving for
// stall_timeout, is closed.
TEST_F(BoundsTest, Http2ReaderThatNeverReadsStopsTheRequestsAndIsClosed) {
  auto r = Shell(kH2Client + "park " + port_ + " /big 30 2>&1");
  EXPECT_THAT(r.out, HasSubstr("closed yes\n"));
  EXPECT_GE(calls_.load(), 4);
  EXPECT_LE(calls_.load(), 6) << "requests past the bound waited";
}

// An HTTP/1.1 client that never reads its (large) answer is closed once
// nothing has left for stall_timeout.
TEST_F(BoundsTest, Http1ReaderThatNeverReadsIsClosed) {
  RawClient raw(std::stoi(port_));
  for (int i = 0; i < 40; ++i) raw.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(3s);
  // The server has closed: what it had sent drains, then the end.
  EXPECT_TRUE(raw.ClosedWithin(5s));
  EXPECT_LT(calls_.load(), 40);
}

}  // namespace
}  // namespace http
