// The server with an Admission, driven by curl, nghttp and raw sockets:
// refused requests are answered 403 by the connection without reaching the
// handler, on every protocol, and the connection goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "lib/http/test_clients.h"

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::Shell;

class AdmissionServerTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::uint32_t> accounts) {
    Admission::Rules rules;
    rules.allowed_hosts = {"box.lan"};
    rules.loopback_accounts = std::move(accounts);
    rules.on_refusal = [this](const Refusal& r) {
      std::lock_guard lock(mu_);
      refusals_.push_back(r.Describe());
    };
    ServerOptions options;
    options.admission = std::make_shared<const Admission>(std::move(rules));
    server_ = std::make_unique<Server>(
        [this](Request& r) {
          ++calls_;
          Response resp;
          resp.body = "served " + r.path + "\n";
          return resp;
        },
        options);
    ASSERT_TRUE(server_->Listen("127.0.0.1", "0"));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown();
    serving_.join();
    server_.reset();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  std::vector<std::string> Refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::string> refusals_;
};

// Requests on one curl connection (--next reuses it), each with its own
// extra headers. Each prints its body, then "<status> connects=<new
// connections>". (curl 7.88 cannot reuse a prior-knowledge connection, but
// it can reuse an upgraded one.)
std::string CurlSequence(const std::string& mode,
                         const std::vector<std::pair<std::string, std::string>>& requests) {
  std::string cmd = "curl -sS";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) cmd += " --next";
    cmd += " " + mode + requests[i].first + " -w '%{http_code} connects=%{num_connects}\\n' " +
           requests[i].second;
  }
  return Shell(cmd + " 2>&1").out;
}

TEST_F(AdmissionServerTest, RefusedOnEveryProtocolAndTheConnectionGoesOn) {
  Start({static_cast<std::uint32_t>(geteuid())});
  const std::string port = std::to_string(server_->port());
  const std::string evil_host = " -H 'Host: evil.example:" + port + "'";
  struct Case {
    std::string name, mode;
    std::vector<std::pair<std::string, std::string>> requests;
    std::string out;
    std::vector<std::string> refusals;
  } cases[] = {
      {"HTTP/1.1 keep-alive",
       "--http1.1",
       {{evil_host, Url("/1")},
        {" -H 'Origin: http://evil.example'", Url("/2")},
        {" -H 'Origin: null'", Url("/3")},
        {"", Url("/4")}},
       "http: Host not allowed\n403 connects=1\n"
       "http: Origin not allowed\n403 connects=0\n"
       "http: Origin not allowed\n403 connects=0\n"
       "served /4\n200 connects=0\n",
       {"Host \"evil.example:" + port + "\" not allowed",
        "Origin \"http://evil.example\" not allowed", "Origin \"null\" not allowed"}},
      // A refused upgrade stays HTTP/1.1; the next request upgrades, and the
      // streams after it on the upgraded connection are checked one by one.
      {"h2c upgrade",
       "--http2",
       {{evil_host, Url("/1")},
        {"", Url("/2")},
        {evil_host, Url("/3")},
        {" -H 'Origin: https://evil.example'", Url("/4")},
        {"", Url("/5")}},
       "http: Host not allowed\n403 connects=1\n"
       "served /2\n200 connects=0\n"
       "http: Host not allowed\n403 connects=0\n"
       "http: Origin not allowed\n403 connects=0\n"
       "served /5\n200 connects=0\n",
       // curl sends Host as :authority over HTTP/2.
       {"Host \"evil.example:" + port + "\" not allowed",
        ":authority \"evil.example:" + port + "\" not allowed",
        "Origin \"https://evil.example\" not allowed"}},
      {"prior knowledge",
       "--http2-prior-knowledge",
       {{evil_host, Url("/1")}},
       "http: Host not allowed\n403 connects=1\n",
       {":authority \"evil.example:" + port + "\" not allowed"}},
  };
  int served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      refusals_.clear();
    }
    EXPECT_EQ(CurlSequence(c.mode, c.requests), c.out);
    served += static_cast<int>(c.requests.size() - c.refusals.size());
    EXPECT_EQ(calls_.load(), served);
    // One report per refused request.
    EXPECT_EQ(Refusals(), c.refusals);
  }
}

TEST_F(AdmissionServerTest, AllowedHostsAndOriginsAreServed) {
  Start({});
  const std::string port = std::to_string(server_->port());
  for (std::string mode : {"--http1.1", "--http2", "--http2-prior-knowledge"}) {
    for (std::string headers :
         {std::string(), " -H 'Host: LOCALHOST:" + port + "'", std::string(" -H 'Host: box.lan'"),
          std::string(" -H 'Origin: http://127.0.0.1:3000'"),
          std::string(" -H 'Origin: http://box.lan:" + port + "'")}) {
      SCOPED_TRACE(mode + headers);
      auto r = Shell("curl -sS " + mode + headers + " " + Url("/ok") + " 2>&1");
      EXPECT_EQ(r.out, "served /ok\n");
    }
  }
  EXPECT_THAT(Refusals(), ::testing::IsEmpty());
}

TEST_F(AdmissionServerTest, NghttpStreamsAreCheckedOneByOne) {
  Start({});
  // Two streams on one connection, both with a foreign :authority; then a
  // connection with the default one.
  auto r = Shell("nghttp -v -H ':authority: evil.example' " + Url("/a") + " " + Url("/b") +
                 " 2>&1; nghttp " + Url("/c"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex(R"(recv \(stream_id=13\) :status: 403)"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex(R"(recv \(stream_id=15\) :status: 403)"));
  EXPECT_THAT(r.out, HasSubstr("http: Host not allowed"));
  EXPECT_THAT(r.out, HasSubstr("served /c"));
  EXPECT_THAT(r.out, Not(HasSubstr("served /a")));
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_THAT(Refusals(), ElementsAre(":authority \"evil.example\" not allowed",
                                      ":authority \"evil.example\" not allowed"));
}

TEST_F(AdmissionServerTest, PipelinedHttp1RequestsAreAnsweredInOrder) {
  Start({});
  RawClient c(server_->port());
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    burst += i % 2 ? "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                   : "GET /no HTTP/1.1\r\nHost: evil.example\r\n\r\n";
  }
  burst += "GET /no HTTP/1.1\r\n\r\n";  // no Host at all
  burst += "GET /last HTTP/1.1\r\nHost: localhost\r\n\r\n";
  c.Send(burst);
  std::string got = c.Receive("served /last\n");
  ASSERT_THAT(got, HasSubstr("served /last\n"));
  std::size_t refused = 0, ok = 0;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    std::string status = got.substr(at + 9, 3);
    refused += status == "403";
    ok += status == "200";
  }
  EXPECT_EQ(refused, 101u);
  EXPECT_EQ(ok, 101u);
  EXPECT_EQ(calls_.load(), 101);
  EXPECT_EQ(Refusals().back(), "no Host");
  EXPECT_FALSE(c.ClosedWithin(100ms));
}

TEST_F(AdmissionServerTest, ConnectionsOfOtherAccountsAreRefusedWhenAccepted) {
  // This process's account is not among the served ones.
  const std::uint32_t other = geteuid() == 4242 ? 4243 : 4242;
  Start({other});
  const std::string refused = "http: connection from another account\n403 connects=";
  struct Case {
    std::string name, command;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      // The connection ends with the 403: curl's second request needs a new one.
      {"curl http1.1",
       "curl -sS --http1.1 -w '%{http_code} connects=%{num_connects}\\n' " + Url("/a") +
           " --next --http1.1 -w '%{http_code} connects=%{num_connects}\\n' " + Url("/b"),
       {refused + "1\n" + refused + "1\n"}},
      {"curl h2c upgrade",
       "curl -sS --http2 -w '%{http_code}\\n' " + Url("/a"),
       {"http: connection from another account\n403\n"}},
      // HTTP/2 with prior knowledge: the first request answered 403 with
      // nothing of it decoded, then GOAWAY.
      {"curl prior knowledge",
       "curl -sS --http2-prior-knowledge -w '%{http_code}\\n' " + Url("/a"),
       {"http: connection from another account\n403\n"}},
      {"nghttp",
       "nghttp -v " + Url("/a"),
       {"recv SETTINGS frame", ":status: 403", "recv GOAWAY frame",
        "(last_stream_id=13, error_code=NO_ERROR(0x00)"}},
  };
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Shell(c.command + " 2>&1");
    for (const std::string& s : c.shows) EXPECT_THAT(r.out, HasSubstr(s));
    connections += c.name == "curl http1.1" ? 2 : 1;
  }
  // A request whose body would be large gets its 403 at once: the body is
  // never waited for.
  RawClient big(server_->port());
  big.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000000\r\n\r\nxx");
  EXPECT_THAT(big.Receive("another account\n"), HasSubstr("HTTP/1.1 403 Forbidden"));
  EXPECT_TRUE(big.ClosedWithin(2s));
  ++connections;
  // An HTTP/2 peer that never ends a request header gets GOAWAY alone once
  // it has sent 64 KiB.
  RawClient h2(server_->port());
  h2.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9) +
          std::string("\x00\xff\xff\x01\x00\x00\x00\x00\x01", 9) + std::string(70000, 'x'));
  std::string got = h2.Receive("", 2s);
  EXPECT_NE(got.find(std::string("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x07", 17)),
            std::string::npos);
  EXPECT_TRUE(h2.ClosedWithin(2s));
  ++connections;
  EXPECT_EQ(calls_.load(), 0);
  // One report per connection.
  std::vector<std::string> refusals = Refusals();
  ASSERT_EQ(refusals.size(), static_cast<std::size_t>(connections));
  EXPECT_EQ(refusals[0],
            "connection from uid " + std::to_string(geteuid()) + ", not an allowed account");
}

// A refused Host or Origin on a request with a body is answered as soon as
// its header is in: the body is never read, and the connection closes (its
// unread body would otherwise be taken for the next request).
TEST_F(AdmissionServerTest, ForeignHostIsRefusedBeforeTheBody) {
  Start({});
  struct Case {
    std::string name, head;
  };
  const Case cases[] = {
      {"Host", "POST /up HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 60000000\r\n\r\n"},
      {"Origin",
       "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"Expect: 100-continue",
       "POST /up HTTP/1.1\r\nHost: evil.example\r\nExpect: 100-continue\r\n"
       "Content-Length: 60000000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server_->port());
    raw.Send(c.head);
    std::string got = raw.Receive("not allowed\n");
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 403 Forbidden"));
    EXPECT_THAT(got, Not(HasSubstr("100 Continue")));
    EXPECT_TRUE(raw.ClosedWithin(2s));
  }
  // HTTP/2: the stream is answered 403 while its body is still to come
  // (nghttp sends the 60 MB body only as the window allows; the 403 and the
  // reset of the rest end it early).
  std::string body = ::testing::TempDir() + "/admission-body-" + std::to_string(server_->port());
  Shell("head -c 60000000 /dev/zero > " + body);
  auto r = Shell("nghttp -v -H ':authority: evil.example' -d " + body + " " + Url("/up") +
                 " 2>&1 | grep -E ':status|RST_STREAM|send DATA' | head -40");
  EXPECT_THAT(r.out, HasSubstr(":status: 403"));
  std::remove(body.c_str());
  EXPECT_EQ(calls_.load(), 0);
}

}  // namespace
}  // namespace http
