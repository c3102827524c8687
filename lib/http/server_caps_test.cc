// The server's caps against real clients: the connection cap (the
// longest-idle connection makes room, HTTP/2 with GOAWAY; refusal only when
// none is idle, reported once per interval; an idle flood never locks a client
// out), the call lanes (a full lane answers the overload response at once and
// holds up no other lane), and the bytes one HTTP/2 connection may hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "lib/http/test_clients.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::Shell;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame.
const std::string kEmptySettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

struct Frame {
  int type = -1;
  std::string payload;
};

// The HTTP/2 frames in what a server sent, after its 9-byte headers.
std::vector<Frame> Frames(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    auto u = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t len = (u(0) << 16) | (u(1) << 8) | u(2);
    if (bytes.size() < 9 + len) break;
    out.push_back({u(3), std::string(bytes.substr(9, len))});
    bytes.remove_prefix(9 + len);
  }
  return out;
}

std::uint32_t Be32(std::string_view p) {
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

class CapsTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<Server>([this](Request& r) { return Handle(r); }, options);
    auto st = server_->Listen("127.0.0.1", "0");
    ASSERT_TRUE(st) << st.error().text();
    port_ = server_->port();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    Release();
    if (!server_) return;
    (void)server_->Shutdown();
    serving_.wait();
    server_.reset();
  }

  Response Handle(Request& r) {
    if (r.path.starts_with("/block") || r.path.starts_with("/slow")) {
      std::unique_lock lock(mu_);
      ++blocked_;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return released_; });
    }
    Response resp;
    resp.body = "served " + r.path + "\n";
    return resp;
  }

  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return blocked_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // An HTTP/1.1 connection that sent `path` and, unless it blocks, got its
  // answer.
  std::unique_ptr<RawClient> Http1(std::string_view path, bool wait_answer = true) {
    auto c = std::make_unique<RawClient>(port_);
    c->Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    if (wait_answer) {
      EXPECT_THAT(c->Receive("served"), HasSubstr("served " + std::string(path)));
    }
    return c;
  }
  // An HTTP/2 connection (prior knowledge) with no stream, past its SETTINGS.
  std::unique_ptr<RawClient> Http2Idle() {
    auto c = std::make_unique<RawClient>(port_);
    c->Send(std::string(kPreface) + kEmptySettings);
    std::string got = c->Receive(std::string_view("\x00\x00\x00\x04\x01", 5), 2s);
    EXPECT_FALSE(got.empty()) << "no SETTINGS from the server";
    return c;
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<base::Status> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
  std::vector<std::string> log_;
};

// Cap 3: one HTTP/1.1 connection idle since its answer, then an HTTP/2
// connection with no stream, then a busy one. Each newcomer closes the
// connection idle longest; the HTTP/2 one is told with GOAWAY (NO_ERROR, no
// stream processed); the busy one is never touched.
TEST_F(CapsTest, NewcomerEvictsTheLongestIdleConnectionFirst) {
  ServerOptions o;
  o.max_connections = 3;
  Start(o);
  auto http1 = Http1("/first");
  std::this_thread::sleep_for(20ms);
  auto http2 = Http2Idle();
  std::this_thread::sleep_for(20ms);
  auto busy = Http1("/block", false);
  ASSERT_TRUE(WaitBlocked(1));

  auto newcomer = std::make_unique<RawClient>(port_);
  EXPECT_TRUE(http1->ClosedWithin(2s)) << "the HTTP/1.1 connection idle longest goes first";
  EXPECT_FALSE(http2->ClosedWithin(200ms));

  auto newcomer2 = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(http2->ClosedWithin(2s));
  std::string sent = http2->Receive("", 0ms);
  bool goaway = false;
  for (const Frame& f : Frames(sent)) {
    if (f.type != 7) continue;
    goaway = true;
    ASSERT_EQ(f.payload.size(), 8u);
    EXPECT_EQ(Be32(f.payload) & 0x7fffffff, 0u) << "last stream id";
    EXPECT_EQ(Be32(std::string_view(f.payload).substr(4)), 0u) << "NO_ERROR";
  }
  EXPECT_TRUE(goaway) << "no GOAWAY frame";

  EXPECT_FALSE(busy->ClosedWithin(100ms));
  Release();
  EXPECT_THAT(busy->Receive("served"), HasSubstr("served /block"));
  // The newcomers are served.
  newcomer->Send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer->Receive("served"), HasSubstr("served /late"));
  EXPECT_TRUE(Log().empty());
}

// With every connection busy a newcomer is closed at once, and the burst of
// refusals is reported once; once a connection is free a newcomer is served,
// and a later burst is reported again.
TEST_F(CapsTest, AtTheCapWithNothingIdleNewcomersAreClosedAndReportedOncePerInterval) {
  ServerOptions o;
  o.max_connections = 2;
  Start(o);
  auto a = Http1("/block/a", false);
  auto b = Http1("/block/b", false);
  ASSERT_TRUE(WaitBlocked(2));
  for (int i = 0; i < 3; ++i) {
    RawClient refused(port_);
    refused.Send("GET /refused HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(refused.ClosedWithin(2s)) << i;
    EXPECT_THAT(refused.Receive("", 0ms), Not(HasSubstr("served")));
  }
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_THAT(Log()[0], HasSubstr("2 connections open and none idle"));

  Release();
  EXPECT_THAT(a->Receive("served"), HasSubstr("served /block/a"));
  EXPECT_THAT(b->Receive("served"), HasSubstr("served /block/b"));
  auto r = Shell("curl -sS --max-time 5 " + Url("/after"));
  EXPECT_EQ(r.out, "served /after\n");

  // Two newcomers take the places of the idle connections and block.
  {
    std::lock_guard lock(mu_);
    released_ = false;
    blocked_ = 0;
  }
  // One after the other: the connection curl used is idle (or gone) by the
  // time the second comes, so each finds an idle one to take the place of.
  auto c = Http1("/block/c", false);
  ASSERT_TRUE(WaitBlocked(1));
  auto d = Http1("/block/d", false);
  ASSERT_TRUE(WaitBlocked(2));
  RawClient refused(port_);
  EXPECT_TRUE(refused.ClosedWithin(2s));
  // A second burst within the interval is counted, not logged; the count
  // is written when the interval ends, or here when the server goes.
  EXPECT_EQ(Log().size(), 1u);
  Release();
  (void)server_->Shutdown();
  serving_.wait();
  server_.reset();
  // (At least the 2 + 1 refused above; a busy machine may have refused more.)
  ASSERT_EQ(Log().size(), 2u);
  EXPECT_THAT(Log()[1],
              ::testing::ContainsRegex(
                  "^http: closed [0-9]+ more new connections in the last [0-9]+ s: none idle$"));
}

// A flood of connections that never send a request (silent ones and HTTP/2
// ones without a stream) never keeps a well-behaved client out, and the
// server never holds more than the cap of them.
TEST_F(CapsTest, IdleFloodNeverLocksAClientOut) {
  ServerOptions o;
  o.max_connections = 16;
  Start(o);
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      flood.push_back(std::make_unique<RawClient>(port_));
    } else {
      auto c = std::make_unique<RawClient>(port_);
      c->Send(std::string(kPreface) + kEmptySettings);
      flood.push_back(std::move(c));
    }
    if (i % 40 == 39) {
      for (const char* flags : {"--http1.1", "--http2-prior-knowledge"}) {
        auto r = Shell(std::string("curl -sS --max-time 5 ") + flags + " " + Url("/client"));
        EXPECT_EQ(r.out, "served /client\n") << i << " " << flags;
      }
    }
  }
  int open = 0;
  for (auto& c : flood) open += !c->ClosedWithin(1ms);
  EXPECT_LE(open, 16);
  EXPECT_GE(open, 8) << "the newest connections stay";
  EXPECT_TRUE(Log().empty()) << "idle connections made room, nothing was refused";
}

// Lane 1 (one thread, no queue) takes /slow; lane 0 (one thread, one queued)
// the rest. A call beyond its lane's queue is answered the overload response
// at once, over HTTP/1.1 and HTTP/2 alike, while the other lane serves on.
TEST_F(CapsTest, FullLaneAnswersTheOverloadResponseAndHoldsUpNoOtherLane) {
  ServerOptions o;
  o.lanes = {{.max_threads = 1, .max_queued = 1}, {.max_threads = 1, .max_queued = 0}};
  o.lane_of = [](const Request& r) -> std::size_t { return r.path.starts_with("/slow") ? 1 : 0; };
  o.overloaded = [](Request& r) {
    Response resp;
    resp.status = 429;
    resp.body = "overloaded " + r.path + " HTTP/" + std::to_string(r.proto_major) + "\n";
    return resp;
  };
  Start(o);
  auto slow = Http1("/slow/a", false);
  ASSERT_TRUE(WaitBlocked(1));
  const struct {
    const char* flags;
    const char* proto;
  } protos[] = {{"--http1.1", "1"}, {"--http2-prior-knowledge", "2"}};
  for (const auto& p : protos) {
    auto r = Shell(std::string("curl -sS --max-time 5 -w ' %{http_code}' ") + p.flags + " " +
                   Url("/slow/b"));
    EXPECT_EQ(r.out, "overloaded /slow/b HTTP/" + std::string(p.proto) + "\n 429") << p.flags;
    r = Shell(std::string("curl -sS --max-time 5 ") + p.flags + " " + Url("/quick"));
    EXPECT_EQ(r.out, "served /quick\n") << "lane 0 serves while lane 1 is full";
  }

  // Lane 0: one running, one queued, the third refused.
  auto running = Http1("/block/1", false);
  ASSERT_TRUE(WaitBlocked(2));
  auto queued = Http1("/block/2", false);
  std::this_thread::sleep_for(50ms);
  auto r = Shell("curl -sS --max-time 5 " + Url("/quick"));
  EXPECT_EQ(r.out, "overloaded /quick HTTP/1\n");
  Release();
  EXPECT_THAT(slow->Receive("served"), HasSubstr("served /slow/a"));
  EXPECT_THAT(running->Receive("served"), HasSubstr("served /block/1"));
  EXPECT_THAT(queued->Receive("served"), HasSubstr("served /block/2"));
  r = Shell("curl -sS --max-time 5 " + Url("/quick"));
  EXPECT_EQ(r.out, "served /quick\n");
}

// Requests that inline_of picks run on the connection's I/O thread: over
// HTTP/2 they are served while their lane is full, a burst of them on one
// connection included; over HTTP/1.1 they still go to their lane.
TEST_F(CapsTest, InlineCallsOverHttp2NeedNoRoomInTheirLane) {
  ServerOptions o;
  o.lanes = {{.max_threads = 1, .max_queued = 0}};
  o.inline_of = [](const Request& r) { return r.path.starts_with("/inline"); };
  o.overloaded = [](Request& r) {
    Response resp;
    resp.status = 429;
    resp.body = "overloaded " + r.path + "\n";
    return resp;
  };
  Start(o);
  auto running = Http1("/block/1", false);
  ASSERT_TRUE(WaitBlocked(1));
  auto r = Shell("curl -sS --max-time 5 --http2-prior-knowledge " + Url("/quick"));
  EXPECT_EQ(r.out, "overloaded /quick\n") << "the lane is full";
  r = Shell("curl -sS --max-time 5 --http2-prior-knowledge " + Url("/inline/a"));
  EXPECT_EQ(r.out, "served /inline/a\n");
  std::string urls;
  for (int i = 0; i < 20; ++i) urls += " " + Url("/inline/" + std::to_string(i));
  r = Shell("nghttp" + urls + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < 20; ++i) {
    EXPECT_THAT(r.out, HasSubstr("served /inline/" + std::to_string(i) + "\n"));
  }
  r = Shell("curl -sS --max-time 5 --http1.1 " + Url("/inline/b"));
  EXPECT_EQ(r.out, "overloaded /inline/b\n") << "HTTP/1.1 takes the lane";
  Release();
  EXPECT_THAT(running->Receive("served"), HasSubstr("served /block/1"));
}

// One HTTP/2 connection may hold max_body_bytes of request bodies, here
// 1 MiB: of two 700 KiB requests whose handlers hold them, one is refused
// with REFUSED_STREAM and the other served on the same connection.
TEST_F(CapsTest, Http2ConnectionBufferCapRefusesTheStreamThatWouldPassIt) {
  ServerOptions o;
  o.max_body_bytes = 1 << 20;
  Start(o);
  std::string body = ::testing::TempDir() + "/caps-body-" + std::to_string(port_);
  std::ofstream(body, std::ios::binary) << std::string(700 << 10, 'x');
  std::string out = ::testing::TempDir() + "/caps-nghttp-" + std::to_string(port_);
  auto done = std::async(std::launch::async, [&] {
    return Shell("nghttp -v -d " + body + " " + Url("/block/x") + " " + Url("/block/y") + " >" +
                 out + " 2>&1");
  });
  // Release once one handler holds its body and the other stream is gone.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("REFUSED_STREAM") != std::string::npos) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(WaitBlocked(1));
  Release();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("recv RST_STREAM"));
  EXPECT_THAT(text, HasSubstr("error_code=REFUSED_STREAM"));
  EXPECT_THAT(text, HasSubstr(":status: 200"));
  EXPECT_THAT(text, Not(HasSubstr("recv GOAWAY"))) << "the connection goes on";
  std::remove(body.c_str());
  std::remove(out.c_str());
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// Destroying the server cancels the scope of the requests it serves and
// waits for their handlers before it returns: nothing runs on after it.
TEST(ServerStopTest, DestroyingTheServerCancelsTheScopeAndWaitsForHandlers) {
  std::atomic<int> running{0};
  std::atomic<bool> finished{false};
  auto server = std::make_unique<Server>([&](Request& r) {
    ++running;
    bool cancelled = r.scope && r.scope->WaitFor(20s);
    std::this_thread::sleep_for(100ms);  // winding down still counts
    finished = cancelled;
    return Response{};
  });
  ASSERT_TRUE(server->Listen("127.0.0.1", "0"));
  int port = server->port();
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  RawClient busy(port);
  busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && running == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running.load(), 1);
  (void)server->Shutdown();
  serving.wait();
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_TRUE(finished) << "the handler saw the scope cancelled and had returned";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(busy.ClosedWithin(2s));
}

}  // namespace
}  // namespace http
