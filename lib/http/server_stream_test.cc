// Streaming responses (Response::stream) read by independent clients: curl
// over HTTP/1.1 and HTTP/2, nghttp, python3-h2 for stream resets and a zero
// flow-control window, and raw sockets for a client that never reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "lib/http/server.h"
#include "lib/http/test_clients.h"
#include "lib/testutil/files.h"
#include "lib/testutil/temp_dir.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::Shell;

const std::string kH2Client = std::string(WUKD_SOURCE_DIR) + "/lib/http/test_h2_client.py";

// What the streaming handlers saw, for the test to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t bytes_written = 0;  // accepted by Write
  int refused_writes = 0;         // Write returned false
  int done_seen = 0;              // done() was cancelled while the handler ran
  int returned = 0;               // stream bodies that returned
  bool gate_open = false;

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void Update(const std::function<void()>& f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

int QueryInt(const std::string& path, const std::string& key, int fallback) {
  auto at = path.find(key + "=");
  if (at == std::string::npos) return fallback;
  return std::atoi(path.c_str() + at + key.size() + 1);
}

Response Stream(StreamBody body) {
  Response r;
  r.headers.Set("Content-Type", "text/plain");
  r.body = "head\n";
  r.stream = std::move(body);
  return r;
}

Response Handle(Request& req, const std::shared_ptr<Seen>& seen) {
  const std::string& path = req.path;
  if (path.starts_with("/stream")) {
    // n numbered lines, one Write each.
    int n = QueryInt(path, "n", 10);
    return Stream([n, seen](BodyWriter& w) {
      for (int i = 0; i < n; ++i) {
        if (!w.Write("line " + std::to_string(i) + "\n")) break;
      }
      Headers t;
      t.Set("X-Stream-End", "ok");
      return t;
    });
  }
  if (path.starts_with("/gate")) {
    // "first", then "second" once the test opens the gate.
    return Stream([seen](BodyWriter& w) {
      w.Write("first\n");
      seen->WaitFor([&] { return seen->gate_open || w.done()->Done(); });
      w.Write("second\n");
      return Headers();
    });
  }
  if (path.starts_with("/endless")) {
    // Chunks of `size` bytes until Write fails.
    std::size_t size = static_cast<std::size_t>(QueryInt(path, "size", 16 << 10));
    return Stream([size, seen](BodyWriter& w) {
      std::string chunk(size, 'x');
      while (w.Write(chunk)) seen->Update([&] { seen->bytes_written += size; });
      seen->Update([&] {
        ++seen->refused_writes;
        if (w.done()->Done()) ++seen->done_seen;
        ++seen->returned;
      });
      return Headers();
    });
  }
  if (path.starts_with("/wait")) {
    // Writes one line, then waits for its client to go.
    return Stream([seen](BodyWriter& w) {
      w.Write("waiting\n");
      bool gone = w.done()->WaitFor(30s);
      seen->Update([&] {
        if (gone) ++seen->done_seen;
        if (!w.Write("late\n")) ++seen->refused_writes;
        ++seen->returned;
      });
      return Headers();
    });
  }
  if (path.starts_with("/throw")) {
    return Stream([](BodyWriter& w) -> Headers {
      w.Write("partial\n");
      throw std::runtime_error("handler failed mid-body");
    });
  }
  Response r;
  r.body = "echo\n";
  return r;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_ = std::make_shared<Seen>();
    server_ = std::make_unique<Server>([seen = seen_](Request& r) { return Handle(r, seen); });
    auto st = server_->Listen("127.0.0.1", "0");
    ASSERT_TRUE(st) << st.error().text();
    port_ = server_->port();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    seen_->Update([&] { seen_->gate_open = true; });
    if (server_) {
      (void)server_->Shutdown();
      serving_.wait();
      DestroyServerWithin(10s);
    }
  }

  // Destroys the server on another thread; a destruction that hangs fails
  // the test and ends the binary rather than hanging it.
  void DestroyServerWithin(std::chrono::seconds limit) {
    auto destroyed =
        std::async(std::launch::async, [s = std::move(server_)]() mutable { s.reset(); });
    if (destroyed.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the server's destruction hangs";
      std::_Exit(1);
    }
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::shared_ptr<Seen> seen_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<base::Status> serving_;
};

std::string Lines(int n) {
  std::string s = "head\n";
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST_F(StreamTest, BodyArrivesWholeAndInOrderOverEveryProtocol) {
  struct Case {
    std::string name, command;
    int lines;
    std::string framing;  // what shows the body was streamed
  };
  auto url = [&](int lines) { return Url("/stream?n=" + std::to_string(lines)); };
  const Case cases[] = {
      {"curl http1.1", "curl -sS -i --http1.1 " + url(2000), 2000, "Transfer-Encoding: chunked"},
      {"curl http1.0", "curl -sS -i --http1.0 " + url(2000), 2000, "Connection: close"},
      // curl 7.88 fails an upgrade when more than 32 KiB follow the 101 in
      // one read, as a fast stream's frames can.
      {"curl h2c upgrade", "curl -sS -i --http2 " + url(200), 200, "x-stream-end: ok"},
      {"curl prior knowledge", "curl -sS -i --http2-prior-knowledge " + url(2000), 2000,
       "x-stream-end: ok"},
      {"nghttp", "nghttp -v " + url(2000) + " 2>&1", 2000, "x-stream-end: ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Shell(c.command);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 400);
    EXPECT_THAT(r.out, HasSubstr(c.framing));
    EXPECT_THAT(r.out, Not(HasSubstr("Content-Length")));
    if (c.name != "nghttp") {
      // curl -i: the body follows the (last) head's blank line, trailers
      // after it.
      std::size_t body = r.out.find("\r\n\r\nhead\n");
      ASSERT_NE(body, std::string::npos) << r.out.substr(0, 400);
      EXPECT_TRUE(r.out.substr(body + 4).starts_with(Lines(c.lines))) << r.out.substr(0, 400);
    } else {
      EXPECT_THAT(r.out, HasSubstr("line 1999\n"));
    }
  }
}

TEST_F(StreamTest, EachWriteLeavesBeforeTheHandlerReturns) {
  // HTTP/1.1 over a raw socket: the chunk of "first" arrives while the
  // handler still waits at the gate.
  {
    RawClient c(port_);
    c.Send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.Receive("first\n"), HasSubstr("6\r\nfirst\n\r\n"));
    EXPECT_EQ(seen_->returned, 0);
    seen_->Update([&] { seen_->gate_open = true; });
    EXPECT_THAT(c.Receive("0\r\n\r\n"), HasSubstr("7\r\nsecond\n\r\n0\r\n\r\n"));
  }
  seen_->Update([&] { seen_->gate_open = false; });
  // HTTP/2: curl writes what it got to a file as it arrives.
  testutil::TempDir dir;
  std::string out = dir.path() + "/body";
  auto curl = std::async(std::launch::async, [&] {
    return Shell("curl -sS -N --http2-prior-knowledge -o " + out + " " + Url("/gate"));
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    got = testutil::ReadFile(out).value_or("");
    if (got.find("first\n") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, "head\nfirst\n");
  seen_->Update([&] { seen_->gate_open = true; });
  auto r = curl.get();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(testutil::ReadFile(out).value_or(""), "head\nfirst\nsecond\n");
}

TEST_F(StreamTest, ClientThatLeavesEndsTheStream) {
  // Whether the stream is writing (endless) or waiting for something to
  // write (wait), the handler learns that its client went away.
  struct Case {
    std::string name, command;
  };
  const Case cases[] = {
      {"curl http1.1, writing", "curl -sS --http1.1 --max-time 1 -o /dev/null " + Url("/endless")},
      {"curl h2, writing",
       "curl -sS --http2-prior-knowledge --max-time 1 -o /dev/null " + Url("/endless")},
      {"curl http1.1, waiting", "curl -sS --http1.1 --max-time 1 " + Url("/wait")},
      {"curl h2, waiting", "curl -sS --http2-prior-knowledge --max-time 1 " + Url("/wait")},
      {"nghttp, waiting", "timeout 1 nghttp " + Url("/wait")},
  };
  int returned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell(c.command + " 2>&1");
    ++returned;
    EXPECT_TRUE(seen_->WaitFor([&] { return seen_->returned >= returned; }));
    std::lock_guard lock(seen_->mu);
    EXPECT_EQ(seen_->done_seen, returned);
    EXPECT_EQ(seen_->refused_writes, returned);
  }
}

TEST_F(StreamTest, ResetStreamEndsItAndTheConnectionServesOn) {
  auto r =
      Shell("/usr/bin/python3 " + kH2Client + " reset " + std::to_string(port_) + " /endless 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("reset\n"));
  EXPECT_THAT(r.out, HasSubstr("second 200\n"));
  EXPECT_TRUE(seen_->WaitFor([&] { return seen_->returned == 1; }));
  EXPECT_EQ(seen_->done_seen, 1);
}

TEST_F(StreamTest, HandlerThatThrowsCutsTheBodyShort) {
  // The bytes written before the throw arrive, then the body ends in a way
  // no client takes for a whole one: HTTP/1.1 without its last chunk (curl
  // fails), HTTP/2 with RST_STREAM (nghttp shows the frames; curl drops the
  // partial body of a reset stream).
  struct Case {
    std::string name, command;
    bool fails;  // the client reports an error
    std::string shows;
  };
  const Case cases[] = {
      {"curl http1.1", "curl -sS --http1.1 " + Url("/throw"), true, "partial\n"},
      {"nghttp", "nghttp -v " + Url("/throw"), false, "error_code=INTERNAL_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Shell(c.command + " 2>&1");
    if (c.fails) {
      EXPECT_NE(r.status, 0) << r.out;
    }
    EXPECT_THAT(r.out, HasSubstr("partial\n"));
    EXPECT_THAT(r.out, HasSubstr(c.shows));
  }
  // The server serves on.
  EXPECT_EQ(Shell("curl -sS " + Url("/echo")).out, "echo\n");
}

TEST_F(StreamTest, ClientThatDoesNotReadBlocksTheWriter) {
  // A stream window of 0: nothing may be sent, so the writer waits once the
  // connection holds its bound of unsent answer bytes (1 MiB) and a chunk.
  constexpr std::size_t kChunk = 64 << 10;
  auto r = Shell("/usr/bin/python3 " + kH2Client + " stall " + std::to_string(port_) +
                 " /endless?size=" + std::to_string(kChunk) + " 2>&1");
  EXPECT_THAT(r.out, HasSubstr("headers 200\n"));
  EXPECT_THAT(r.out, HasSubstr("data 0\n"));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_GT(seen_->bytes_written, 0u);
    EXPECT_LE(seen_->bytes_written, (1u << 20) + kChunk);
  }
  // The client's close ends the stream.
  EXPECT_TRUE(seen_->WaitFor([&] { return seen_->returned == 1; }));

  // HTTP/1.1, a socket that is never read: the writes stop once the socket
  // buffers and the bound are full.
  RawClient c(port_);
  c.Send("GET /endless?size=" + std::to_string(kChunk) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::size_t last = 0;
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(seen_->mu);
    settled = i > 5 && seen_->bytes_written > 0 && seen_->bytes_written == last;
    last = seen_->bytes_written;
  }
  EXPECT_TRUE(settled) << last;
  EXPECT_LT(last, 64u << 20);
}

TEST_F(StreamTest, ServerDestroyedMidStreamEndsItsStreams) {
  // One stream blocked on a client that never reads, one waiting for
  // something to write: the destruction wakes both and returns.
  RawClient blocked(port_);
  blocked.Send("GET /endless?size=65536 HTTP/1.1\r\nHost: x\r\n\r\n");
  RawClient waiting(port_);
  waiting.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(waiting.Receive("waiting\n"), HasSubstr("waiting\n"));
  std::this_thread::sleep_for(500ms);  // the endless writer fills the buffers
  (void)server_->Shutdown();
  serving_.wait();
  DestroyServerWithin(10s);
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->returned, 2);
  EXPECT_EQ(seen_->done_seen, 2);
  EXPECT_EQ(seen_->refused_writes, 2);
}

}  // namespace
}  // namespace http
