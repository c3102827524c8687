// The server driven by independent clients: curl (HTTP/1.1, h2c upgrade,
// HTTP/2 with prior knowledge), nghttp, and raw sockets for malformed input.
#include "lib/http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "lib/http/test_clients.h"

namespace http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::Shell;

// Drives a real Server on a loopback port and judges it by what outside clients print. The
// fixture's tests share one handler, whose echo body reports how the server parsed the request, so
// a substring of the client's output tells method, path, protocol and body size. Calls to /block
// and /meet park on cv_ under mu_, so a test can wait until they are running, act on the server,
// and then call Release. TearDown releases before it shuts down, and checks how Serve ended. Tests
// that need other options, or their own order of Listen, Serve and Shutdown, build a Server
// themselves.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the server's call threads, several at a time, so Handle may touch the
    // fixture's counters only under mu_.
    server_ = std::make_unique<Server>([this](Request& r) { return Handle(r); });
    auto st = server_->Listen("127.0.0.1", "0");
    ASSERT_TRUE(st) << st.error().text();
    port_ = server_->port();
    ASSERT_GT(port_, 0);
    // Serve blocks until shutdown, hence a thread of its own; the future keeps its Status for
    // TearDown.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    // A handler still parked in /block would otherwise hold up the server's destruction until its
    // 20 s wait ran out.
    Release();
    (void)server_->Shutdown();
    // There is no future when SetUp failed an assertion before it started Serve.
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
      auto st = serving_.get();
      // Holds even for tests whose Shutdown failed: the error goes to the caller of Shutdown,
      // while Serve still ends with success.
      EXPECT_TRUE(st) << st.error().text();
    }
    // Must happen here and not in the fixture's destructor: mu_ and cv_ are declared after
    // server_, so they would be destroyed first, while a handler could still be using them.
    server_.reset();
  }

  Response Handle(Request& r) {
    // The path includes the query, so prefixes let one test tell its calls apart, as with /meet?a
    // and /meet?b. Once released, a /block call goes on to the echo below, which is why its
    // clients see path=/block.
    if (r.path.starts_with("/block")) {
      std::unique_lock lock(mu_);
      // Counts arrivals and never goes down; the notify wakes WaitBlocked.
      ++blocked_;
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return released_; });
    }
    if (r.path.starts_with("/meet")) {
      // Answers "met" only when another /meet call runs at the same time.
      std::unique_lock lock(mu_);
      // Never reset, so only the first caller can be left alone. With calls run one after the
      // other, the first waits 5 s at 1 and answers "alone", and the second finds 2 and answers
      // "met"; a test must therefore check both answers.
      ++meeting_;
      cv_.notify_all();
      bool met = cv_.wait_for(lock, 5s, [&] { return meeting_ >= 2; });
      Response resp;
      resp.body = met ? "met\n" : "alone\n";
      return resp;
    }
    // No body at all, so that the trailers directly follow the headers.
    if (r.path == "/trailers-only") {
      Response resp;
      resp.headers.Add("Content-Type", "application/grpc");
      resp.trailers.Add("Grpc-Status", "5");
      return resp;
    }
    Response resp;
    resp.headers.Add("Content-Type", "text/plain");
    resp.headers.Add("X-Echo", "1");
    std::ostringstream body;
    // A missing X-Test prints as empty, and an unexpected remote address is printed itself, so
    // that a failed test shows it.
    body << "method=" << r.method << "\npath=" << r.path << "\nproto=HTTP/" << r.proto_major << "."
         << r.proto_minor << "\nbody_len=" << r.body.size()
         << "\nx-test=" << r.headers.Get("x-test").value_or("") << "\nremote_ok="
         << (r.remote_address.starts_with("127.0.0.1:") ? "yes" : r.remote_address) << "\n";
    resp.body = body.str();
    // Set on each echo whatever the protocol; whether it reaches the client is up to the server,
    // and differs between HTTP/1.1 and HTTP/2.
    resp.trailers.Add("X-Echo-Trailer", "done");
    return resp;
  }

  // Waits until `n` handlers sit in /block.
  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    // Handlers that arrived before this call count too, as the predicate is checked first. The
    // limit is shorter than the handler's own 20 s, so a true result normally means they are still
    // parked.
    return cv_.wait_for(lock, 10s, [&] { return blocked_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set for the rest of the test: later /block calls do not wait.
    released_ = true;
    cv_.notify_all();
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<base::Status> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  int meeting_ = 0;
  bool released_ = false;
};

TEST_F(ServerTest, EchoOverEveryProtocol) {
  struct Case {
    std::string name, flags, proto;
    bool trailers;
  };
  const Case cases[] = {
      {"http1.1", "--http1.1", "HTTP/1.1", false},
      {"h2c upgrade", "--http2", "HTTP/2.0", true},
      {"prior knowledge", "--http2-prior-knowledge", "HTTP/2.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      std::string data = method == "POST" ? " --data-binary hello-body" : "";
      auto r = Shell("curl -sS -i " + c.flags + " -H 'X-Test: abc'" + data + " '" +
                     Url("/echo?q=1") + "'");
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("method=" + method + "\n"));
      EXPECT_THAT(r.out, HasSubstr("path=/echo?q=1\n"));
      EXPECT_THAT(r.out, HasSubstr("proto=" + c.proto + "\n"));
      // "hello-body" is 10 bytes.
      EXPECT_THAT(r.out, HasSubstr(method == "POST" ? "body_len=10\n" : "body_len=0\n"));
      EXPECT_THAT(r.out, HasSubstr("x-test=abc\n"));
      EXPECT_THAT(r.out, HasSubstr("remote_ok=yes\n"));
      if (c.name == "h2c upgrade") {
        EXPECT_THAT(r.out, HasSubstr("HTTP/1.1 101 Switching Protocols"));
      }
      if (c.trailers) {
        // Lower case, as HTTP/2 carries field names.
        EXPECT_THAT(r.out, HasSubstr("x-echo-trailer: done"));
      } else {
        // An HTTP/1.1 answer with a Content-Length has no place for trailers, so the trailer must
        // be dropped and not leak into the head or body.
        EXPECT_THAT(r.out, Not(HasSubstr("done")));
        EXPECT_THAT(r.out, HasSubstr("Content-Length: "));
      }
    }
  }
}

TEST_F(ServerTest, LargeBodiesPassFlowControl) {
  std::string file = ::testing::TempDir() + "/http_body_" + std::to_string(getpid());
  {
    std::ofstream f(file, std::ios::binary);
    // Nine chunks of 1,048,576 bytes make the 9,437,184 expected below. That is about 144 times
    // HTTP/2's initial window of 65,535 bytes, so the upload ends only if the server keeps
    // granting window. The size must also stay below the default body limit.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 9; ++i) f << chunk;
  }
  for (std::string flags : {"--http1.1", "--http2", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flags);
    auto r = Shell("curl -sS " + flags + " --data-binary @" + file + " " + Url("/echo"));
    EXPECT_THAT(r.out, HasSubstr("body_len=9437184\n"));
  }
  std::remove(file.c_str());
}

TEST_F(ServerTest, NghttpSeesResponseAndTrailers) {
  for (std::string flags : {"-d /dev/null", "-u"}) {
    SCOPED_TRACE(flags == "-u" ? "upgrade" : "prior knowledge");
    // With a body nghttp upgrades with a separate OPTIONS request and may exit
    // before reading that stream's end; without one the request itself is the
    // upgrading request, answered on stream 1, and nghttp waits for it.
    auto r = Shell("nghttp -v " + flags + " " + Url("/echo") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("proto=HTTP/2.0"));
    EXPECT_THAT(r.out, HasSubstr("x-echo-trailer: done"));
    EXPECT_THAT(r.out, HasSubstr(":status: 200"));
    if (flags == "-u") {
      // The upgrading request itself is answered on stream 1.
      EXPECT_THAT(r.out, HasSubstr("recv (stream_id=1) :status: 200"));
      EXPECT_THAT(r.out, HasSubstr("recv (stream_id=1) x-echo-trailer: done"));
    }
  }
}

TEST_F(ServerTest, EmptyBodyWithTrailersIsOneHeadersFrame) {
  auto r = Shell("nghttp -v " + Url("/trailers-only") + " 2>&1");
  // Stream 13 is nghttp's choice for its first request, not the server's; an nghttp that numbers
  // its streams otherwise would fail this test.
  EXPECT_THAT(r.out, HasSubstr("recv (stream_id=13) grpc-status: 5"));
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("recv HEADERS frame <[^>]*flags=0x05, stream_id=13>"));
  // Flags 0x05 above are END_STREAM (0x1) plus END_HEADERS (0x4): the one frame ends the stream,
  // so no empty DATA frame may follow.
  EXPECT_THAT(r.out, Not(HasSubstr("recv DATA frame")));
}

TEST_F(ServerTest, BadHttp2SettingsAnswer500) {
  // With --http1.1 curl adds no upgrade headers of its own, so the request carries just those
  // given here. The output is the status code alone.
  const std::string base =
      "curl -sS -o /dev/null -w '%{http_code}' --http1.1 "
      "-H 'Upgrade: h2c' -H 'Connection: Upgrade, HTTP2-Settings' ";
  struct Case {
    // The setting must come exactly once, in the URL-safe base64 alphabet and without padding: "+"
    // and "/" belong to the other alphabet, and "==" is padding.
    std::string name, headers;
  } cases[] = {
      {"missing", ""},
      {"not base64", "-H 'HTTP2-Settings: a+b/'"},
      {"padded", "-H 'HTTP2-Settings: AAMAAABkAAQAAP__=='"},
      {"doubled", "-H 'HTTP2-Settings: AAMAAABk' -H 'HTTP2-Settings: AAMAAABk'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Shell(base + c.headers + " " + Url("/echo"));
    EXPECT_EQ(r.out, "500");
  }
  // Without HTTP2-Settings in Connection there is no upgrade at all.
  auto r = Shell("curl -sS --http1.1 -H 'Upgrade: h2c' " + Url("/echo"));
  EXPECT_THAT(r.out, HasSubstr("proto=HTTP/1.1"));
}

TEST_F(ServerTest, SlowHandlerDelaysNoOtherConnection) {
  auto a =
      std::async(std::launch::async, [&] { return Shell("curl -sS --http1.1 " + Url("/meet")); });
  auto b = Shell("curl -sS --http2-prior-knowledge " + Url("/meet"));
  // Each call waits for the other, so both say "met" only if the two connections' handlers
  // overlap.
  EXPECT_EQ(b.out, "met\n");
  EXPECT_EQ(a.get().out, "met\n");
}

TEST_F(ServerTest, SlowStreamDelaysNoOtherStream) {
  // nghttp sends both requests on one connection.
  auto r = Shell("nghttp " + Url("/meet?a") + " " + Url("/meet?b"));
  // Both bodies are equal, so the order in which the streams finish does not matter. Calls queued
  // per connection would make the first one "alone".
  EXPECT_EQ(r.out, "met\nmet\n");
}

TEST_F(ServerTest, ShutdownWithIdleConnectionsSucceedsAndClosesThem) {
  RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  idle.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answered request is what makes the connection idle; one that has sent nothing yet would
  // make Shutdown fail.
  ASSERT_THAT(idle.Receive("remote_ok="), HasSubstr("200 OK"));
  auto st = server_->Shutdown();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(idle.ClosedWithin(2s));
  // The listener is closed.
  auto r = Shell("curl -sS -o /dev/null -w '%{http_code}' " + Url("/echo") + " 2>/dev/null");
  // curl prints 000 when it got no HTTP answer.
  EXPECT_EQ(r.out, "000");
}

TEST_F(ServerTest, ShutdownWithBusyHttp1RequestFailsAtOnceAndLeavesItOpen) {
  auto call =
      std::async(std::launch::async, [&] { return Shell("curl -sS --http1.1 " + Url("/block")); });
  // Without this wait Shutdown could run before the request reached its handler, and would test a
  // different state.
  ASSERT_TRUE(WaitBlocked(1));
  auto start = std::chrono::steady_clock::now();
  auto st = server_->Shutdown();
  // Shutdown reports the busy connection instead of waiting for it, though the handler could sit
  // there for 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(st.error().context_kind(), base::ContextKind::kCanceled);
  Release();
  // The failed Shutdown left the connection open, so the answer still arrives whole.
  auto r = call.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("path=/block"));
}

TEST_F(ServerTest, ShutdownWithFreshConnectionFails) {
  RawClient fresh(port_);
  ASSERT_TRUE(fresh.connected());
  std::this_thread::sleep_for(200ms);  // let the server accept it
  // At 200 ms the connection is still well within the default grace period of 5 s, so it counts as
  // in use.
  auto st = server_->Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  // Still open: a request on it is served.
  fresh.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(fresh.Receive("remote_ok="), HasSubstr("200 OK"));
}

// A new connection without a request counts as in use for the grace period
// only; after it the connection is idle, so it is closed and does not fail
// the shutdown.
TEST(ServerShutdownTest, ConnectionSilentForTheGracePeriodIsClosed) {
  ServerOptions options;
  // Short enough for the 300 ms sleep below to outlast it.
  options.new_connection_grace = 100ms;
  Server s([](Request&) { return Response{}; }, options);
  ASSERT_TRUE(s.Listen("127.0.0.1", "0"));
  std::thread t([&] { (void)s.Serve(); });
  RawClient silent(s.port());
  ASSERT_TRUE(silent.connected());
  std::this_thread::sleep_for(300ms);
  auto st = s.Shutdown();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(silent.ClosedWithin(2s));
  t.join();
}

TEST_F(ServerTest, ShutdownIgnoresHttp2Connections) {
  auto pk = std::async(std::launch::async,
                       [&] { return Shell("curl -sS --http2-prior-knowledge " + Url("/block")); });
  auto up =
      std::async(std::launch::async, [&] { return Shell("curl -sS --http2 " + Url("/block")); });
  // Both requests must be running, so that the success below is about busy HTTP/2 connections,
  // whether upgraded or started with prior knowledge. A busy HTTP/1.1 request would fail it.
  ASSERT_TRUE(WaitBlocked(2));
  auto st = server_->Shutdown();
  EXPECT_TRUE(st) << st.error().text();
  Release();
  // Ignored does not mean cut off: both streams still get their answers after Shutdown returned.
  EXPECT_THAT(pk.get().out, HasSubstr("proto=HTTP/2.0"));
  EXPECT_THAT(up.get().out, HasSubstr("proto=HTTP/2.0"));
}

TEST_F(ServerTest, GarbageAndProtocolViolationsCloseOnlyThatConnection) {
  {
    RawClient c(port_);
    // The length is explicit because the data starts with a NUL, which would end a plain C string.
    c.Send(std::string("\x00\x01\x02 garbage\r\n\r\n", 15));
    EXPECT_THAT(c.Receive("400 Bad Request"), HasSubstr("HTTP/1.1 400 Bad Request"));
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  {
    // Preface, then a DATA frame on stream 0: a connection error.
    RawClient c(port_);
    c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    c.Send(std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));  // SETTINGS
    // A 9-byte frame header (length 4, type DATA, stream 0) and 4 bytes of payload make 13. The
    // literal is split because "\x00abcd" would be read as one long hex escape.
    c.Send(
        std::string("\x00\x00\x04\x00\x01\x00\x00\x00\x00"
                    "abcd",
                    13));
    // Kept for the GOAWAY search below, which matches type, flags and stream id and leaves out the
    // 3-byte length before them.
    std::string got = c.Receive("", 2s);
    EXPECT_TRUE(c.ClosedWithin(2s));
    // A GOAWAY frame (type 7 on stream 0) came back.
    EXPECT_NE(got.find(std::string("\x07\x00\x00\x00\x00\x00", 6)), std::string::npos);
  }
  {
    // A wrong client magic after the first bytes matched.
    RawClient c(port_);
    c.Send("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n");
    EXPECT_TRUE(c.ClosedWithin(2s));
  }
  auto r = Shell("curl -sS --http2-prior-knowledge " + Url("/echo"));
  EXPECT_THAT(r.out, HasSubstr("proto=HTTP/2.0"));
  r = Shell("curl -sS --http1.1 " + Url("/echo"));
  EXPECT_THAT(r.out, HasSubstr("proto=HTTP/1.1"));
}

TEST_F(ServerTest, OversizedHttp1BodyIs413) {
  RawClient c(port_);
  // No body follows: the refusal must come from the announced length alone.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n");
  EXPECT_THAT(c.Receive("\r\n\r\n"), HasSubstr("HTTP/1.1 413"));
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawClient c(port_);
  // Two pipelined requests, the second with a chunked body and a trailer.
  c.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Test: from-trailer\r\n\r\n");
  std::string got = c.Receive("path=/two");
  got = c.Receive("remote_ok=");
  EXPECT_THAT(got, HasSubstr("path=/one"));
  // The single chunk gives 3 bytes, and x-test stays empty because a request trailer is not merged
  // into the headers.
  EXPECT_THAT(got, HasSubstr("path=/two\nproto=HTTP/1.1\nbody_len=3\nx-test=\n"));
}

TEST(ServerLimitsTest, OversizedHttp2BodyIs413AndOtherStreamsGoOn) {
  ServerOptions options;
  // 65,536 bytes lies between the two uploads: 1,048,576 bytes is refused, 1,000 bytes passes.
  options.max_body_bytes = 64 * 1024;
  Server s(
      [](Request& r) {
        Response resp;
        resp.body = "body_len=" + std::to_string(r.body.size()) + "\n";
        return resp;
      },
      options);
  ASSERT_TRUE(s.Listen("127.0.0.1", "0"));
  std::thread t([&] { (void)s.Serve(); });
  std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/";
  std::string big = ::testing::TempDir() + "/http_big_" + std::to_string(getpid());
  std::string small = big + "_small";
  Shell("head -c 1048576 /dev/zero > " + big + "; head -c 1000 /dev/zero > " + small);
  // The big upload is refused with 413 before its body ended, and its stream
  // reset without error; the server goes on serving.
  auto r =
      Shell("nghttp -v -d " + big + " " + url + "a 2>&1; nghttp -d " + small + " " + url + "b");
  EXPECT_THAT(r.out, HasSubstr(":status: 413"));
  EXPECT_THAT(r.out, HasSubstr("http: request body too large"));
  EXPECT_THAT(r.out, HasSubstr("recv RST_STREAM frame"));
  EXPECT_THAT(r.out, HasSubstr("error_code=NO_ERROR"));
  // Comes from the second nghttp, which opens a connection of its own and runs whatever the first
  // one's exit status.
  EXPECT_THAT(r.out, HasSubstr("body_len=1000\n"));
  auto h1 =
      Shell("curl -sS -o /dev/null -w '%{http_code}' --http1.1 --data-binary @" + big + " " + url);
  EXPECT_EQ(h1.out, "413");
  std::remove(big.c_str());
  std::remove(small.c_str());
  // Makes Serve return; without it the join would wait forever.
  EXPECT_TRUE(s.Shutdown());
  t.join();
}

TEST(ServerListenTest, PortInUseReadsLikeGo) {
  Server a([](Request&) { return Response{}; });
  // Listen alone takes the port, so this server never needs to serve.
  ASSERT_TRUE(a.Listen("127.0.0.1", ""));
  Server b([](Request&) { return Response{}; });
  std::string port = std::to_string(a.port());
  auto st = b.Listen("127.0.0.1", port);
  ASSERT_FALSE(st);
  // The whole text is compared, so wording and punctuation are part of what callers may rely on.
  EXPECT_EQ(st.error().text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  auto bad = b.Listen("127.0.0.1", "no-such-service-name");
  ASSERT_FALSE(bad);
  // An unknown service name fails before there is an address to bind, so the text names none.
  EXPECT_EQ(bad.error().text(), "listen tcp: lookup tcp/no-such-service-name: unknown port");
}

TEST(ServerListenTest, LoopbackHostsListenOnLoopbackOnly) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Server s([](Request&) { return Response{}; });
    ASSERT_TRUE(s.Listen(host, "0"));
    std::thread t([&] { (void)s.Serve(); });
    auto v4b = Shell("curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                     std::to_string(s.port()) + "/ 2>/dev/null");
    auto v6b =
        Shell("curl -sS -o /dev/null -w '%{http_code}' 'http://[::1]:" + std::to_string(s.port()) +
              "/' 2>/dev/null");
    // The handler's default Response goes out as 200.
    EXPECT_EQ(v4b.out, "200");
    // "localhost" can also stand for ::1, yet the server is expected on the IPv4 loopback only.
    EXPECT_EQ(v6b.out, "000");
    EXPECT_TRUE(s.Shutdown());
    t.join();
  }
}

TEST(ServerLifecycleTest, ShutdownBeforeServeMakesServeReturnAtOnce) {
  Server s([](Request&) { return Response{}; });
  EXPECT_TRUE(s.Shutdown());
  // Listen after Shutdown succeeds without opening a port, hence port 0 below.
  EXPECT_TRUE(s.Listen("127.0.0.1", "0"));
  EXPECT_EQ(s.port(), 0);
  // Called on the test's own thread: if the earlier Shutdown were forgotten, this would block.
  auto st = s.Serve();
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace http
