// Transfers against independent peers: Python's http.server (plain and TLS)
// and a socket that never answers.
#include "lib/curl/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/curl/test_peer.h"
#include "lib/testutil/files.h"
#include "lib/testutil/log_capture.h"
#include "lib/testutil/scoped_env.h"
#include "lib/testutil/temp_dir.h"

namespace curl {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Sends `body` (in pieces of at most 7 bytes, to show the reads add up) and
// keeps what comes back.
class Collect : public Handler {
 public:
  explicit Collect(std::string body = "") : out_(std::move(body)) {}
  base::Result<size_t> ReadBody(char* buf, size_t size) override {
    // A 32-byte body goes out as four pieces of 7 and one of 4. Once sent_ reaches the end n is 0,
    // which tells the transfer that the body is over.
    size_t n = std::min({size, out_.size() - sent_, size_t{7}});
    out_.copy(buf, n, sent_);
    sent_ += n;
    return n;
  }
  bool SeekBody(int64_t offset) override {
    // The next ReadBody copies from this offset, so a body that libcurl has to send again starts
    // at the right byte.
    sent_ = static_cast<size_t>(offset);
    return true;
  }
  base::Status OnHead(const Response& head) override {
    ++heads;
    status = head.status;
    return {};
  }
  base::Status OnBody(std::string_view data) override {
    body.append(data);
    return {};
  }

  // Counts the calls, so a test can tell a head given once from one given twice or not at all.
  int heads = 0;
  long status = 0;
  std::string body;

 private:
  std::string out_;
  size_t sent_ = 0;
};

// The header values the echo server saw under `name`.
std::vector<std::string> seen(const nlohmann::json& echo, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : echo["headers"]) {
    std::string n = h[0];
    // Field names compare without regard to case, so "X-One" also finds "x-one"; the values keep
    // the order in which the server lists them.
    if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) out.push_back(h[1]);
  }
  return out;
}

// Each test gets its own plain HTTP echo server, started before the test body and stopped with the
// fixture.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = echo_.Start();
    // A fatal failure in SetUp makes googletest skip the test body, which would otherwise run with
    // an empty URL.
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  Request plain(std::string method, std::string path) {
    // The protocols must be named here: a Request allows only https by default and would refuse
    // the server's http URL.
    return Request{.method = std::move(method),
                   .url = echo_.url() + path,
                   .protocols = "http",
                   .user_agent = "curl-layer-test"};
  }
  test::EchoServer echo_;
};

TEST_F(TransferTest, RequestAndResponseOnTheWire) {
  Request req = plain("GET", "/a/b?c=d");
  // Two names that differ only in case must both go out, in order, and the empty value must arrive
  // as an empty field, which Perform asks for with libcurl's "Name;" form.
  req.headers = {{"X-One", "1"}, {"X-Empty", ""}, {"x-one", "2"}};
  Collect c;
  Result r = Perform(req, c);
  ASSERT_EQ(r.end, End::kOk) << r.error;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.reason, "OK");
  EXPECT_EQ(r.response.headers.Get("x-echo"), "padded value");
  EXPECT_THAT(r.response.head, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(c.heads, 1);
  EXPECT_EQ(c.status, 200);

  // The server answers with a JSON account of the request it received, so these checks look at
  // what crossed the wire rather than at what was set.
  auto echo = nlohmann::json::parse(c.body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/a/b?c=d");
  EXPECT_EQ(seen(echo, "X-One"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen(echo, "X-Empty"), (std::vector<std::string>{""}));
  EXPECT_EQ(seen(echo, "User-Agent"), (std::vector<std::string>{"curl-layer-test"}));
  // libcurl's own defaults are not sent.
  EXPECT_THAT(seen(echo, "Accept"), IsEmpty());
  EXPECT_THAT(seen(echo, "Expect"), IsEmpty());
}

TEST_F(TransferTest, BodiesOfKnownAndUnknownSize) {
  const std::string body = "a body of some thirty-odd bytes\n";
  // The first round declares all 32 bytes and sends a Content-Length; the second passes -1, which
  // makes libcurl send the body chunked.
  for (int64_t size : {static_cast<int64_t>(body.size()), int64_t{-1}}) {
    SCOPED_TRACE(size);
    Request req = plain(size < 0 ? "POST" : "PUT", "/upload");
    req.has_body = true;
    req.body_size = size;
    req.keep_request_head = true;
    Collect c(body);
    Result r = Perform(req, c);
    ASSERT_EQ(r.end, End::kOk) << r.error;
    auto echo = nlohmann::json::parse(c.body);
    EXPECT_EQ(echo["body"], body);
    EXPECT_EQ(echo["chunked"], size < 0);
    EXPECT_EQ(echo["method"], size < 0 ? "POST" : "PUT");
    if (size >= 0) {
      EXPECT_EQ(seen(echo, "Content-Length"), (std::vector<std::string>{"32"}));
    }
    // The head is there only because keep_request_head turns on the debug callback that records
    // it.
    EXPECT_THAT(r.request_head, HasSubstr(size < 0 ? "POST /upload" : "PUT /upload"));
  }
}

TEST_F(TransferTest, AnswersWithoutBody) {
  Collect c;
  // With no body bytes writeBody does not run, so Perform itself gives the head to the handler
  // after the transfer ends.
  Result r = Perform(plain("DELETE", "/status/404"), c);
  ASSERT_EQ(r.end, End::kOk) << r.error;
  EXPECT_EQ(r.response.status, 404);
  EXPECT_EQ(r.response.reason, "Not Found");
  EXPECT_EQ(c.heads, 1);  // given at the end, there being no body
  EXPECT_EQ(c.body, "");

  Collect head;
  // Perform sets CURLOPT_NOBODY for HEAD; otherwise libcurl would wait for the body that a
  // Content-Length in the answer announces.
  r = Perform(plain("HEAD", "/x"), head);
  ASSERT_EQ(r.end, End::kOk) << r.error;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(head.heads, 1);
  EXPECT_EQ(head.body, "");
}

TEST_F(TransferTest, AHandlersErrorEndsTheTransfer) {
  // The error makes writeBody return CURL_WRITEFUNC_ERROR. libcurl then reports a failure of its
  // own, which Perform turns into kHandler because a handler error was stored.
  struct Refuse : Collect {
    base::Status OnBody(std::string_view) override { return base::Fail("no, thanks"); }
  } refuse;
  Result r = Perform(plain("GET", "/"), refuse);
  EXPECT_EQ(r.end, End::kHandler);
  ASSERT_TRUE(r.handler_error.has_value());
  EXPECT_EQ(r.handler_error->text(), "no, thanks");

  struct Unreadable : Collect {
    base::Result<size_t> ReadBody(char*, size_t) override { return base::Fail("read: gone"); }
  } unreadable;
  Request req = plain("PUT", "/");
  req.has_body = true;
  // The size promises 10 bytes, but the first read fails, so readBody aborts the upload and the
  // stored error takes precedence over libcurl's code.
  req.body_size = 10;
  r = Perform(req, unreadable);
  EXPECT_EQ(r.end, End::kHandler);
  ASSERT_TRUE(r.handler_error.has_value());
  EXPECT_EQ(r.handler_error->text(), "read: gone");
}

TEST(TransferPeerTest, ACancelCutsATransferAtOnce) {
  test::SilentPeer silent;
  ASSERT_FALSE(silent.url().empty());
  auto [outer, cancel_outer] = base::Context::WithCancel(base::Context::Background());
  auto [inner, cancel_inner] = base::Context::WithCancel(base::Context::Background());
  // Either scope of a request cuts it.
  for (auto* cancel : {&cancel_outer, &cancel_inner}) {
    // Child scopes are made afresh in each round, so the callback counts checked below belong to
    // this round's transfer alone.
    auto [scope_a, cancel_a] = base::Context::WithCancel(outer);
    auto [scope_b, cancel_b] = base::Context::WithCancel(inner);
    Request req{.url = silent.url() + "/", .protocols = "http", .cancel = {scope_a, scope_b}};
    // The pointer is captured by value and the rest by reference, so the thread must be joined
    // before this round's variables go.
    std::thread canceller([&, cancel] {
      std::this_thread::sleep_for(milliseconds(200));
      (*cancel)();
    });
    Collect c;
    const auto start = std::chrono::steady_clock::now();
    Result r = Perform(req, c);
    // One poll in drive may sleep up to 1000 ms. The bound of 900 ms lies below that, and well
    // above the 200 ms at which the cancel is made.
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(r.end, End::kCanceled);
    // No limit is set: only the cancellation ends it, and the poll wakes for
    // it at once rather than at a timer.
    EXPECT_LT(took, milliseconds(900));
    // Perform must take back the callbacks it registers with OnCancel before it returns; one left
    // behind would be counted here.
    EXPECT_EQ(scope_a->PendingCallbacks(), 0u);
    EXPECT_EQ(scope_b->PendingCallbacks(), 0u);
  }
  // A request on a cancelled scope does not go out.
  Collect c;
  // The loop has already cancelled outer, so Perform returns from its first check, before it
  // creates a handle.
  Result r = Perform({.url = silent.url() + "/", .protocols = "http", .cancel = {outer}}, c);
  EXPECT_EQ(r.end, End::kCanceled);
}

TEST(TransferPeerTest, LimitsOfATransferThatGetsNoAnswer) {
  test::SilentPeer silent;
  ASSERT_FALSE(silent.url().empty());
  Collect c;
  // The kernel accepts the connection and the request goes out, then nothing moves. The poll's
  // wait is cut from 1000 ms to what is left of the 300, so the limit is noticed on time; the
  // connect limit keeps its default of 10 seconds.
  Result stalled = Perform(
      {.url = silent.url() + "/", .protocols = "http", .limits = {.stall = milliseconds(300)}}, c);
  EXPECT_EQ(stalled.end, End::kStalled);
  // Here stall stays 0, which turns that check off, so only the total limit can end the transfer.
  Result late = Perform(
      {.url = silent.url() + "/", .protocols = "http", .limits = {.total = milliseconds(300)}}, c);
  EXPECT_EQ(late.end, End::kTimedOut);
}

TEST(TransferPeerTest, ARefusedConnectionIsLibcurlsFailure) {
  std::string url;
  {
    test::SilentPeer gone;  // a port that was free a moment ago
    // The copy outlives the peer, whose destructor closes the socket at the end of this block and
    // leaves nothing listening on the port.
    url = gone.url();
  }
  Collect c;
  Result r = Perform({.url = url + "/", .protocols = "http"}, c);
  // A refusal comes back at once as a connect error, so it stays kFailed; kConnectTimedOut is kept
  // for libcurl's timeout code.
  EXPECT_EQ(r.end, End::kFailed);
  EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT);
  EXPECT_THAT(r.error, Not(IsEmpty()));
  EXPECT_NE(r.error.back(), '\n');
}

TEST(TransferPeerTest, OnlyTheAllowedProtocols) {
  Collect c;
  // The scheme is refused before any connection is tried, so it does not matter whether something
  // listens on port 1.
  Result r = Perform({.url = "http://127.0.0.1:1/"}, c);  // https only by default
  EXPECT_EQ(r.end, End::kFailed);
  EXPECT_EQ(r.code, CURLE_UNSUPPORTED_PROTOCOL);
}

TEST(TransferTLSTest, TrustFollowsTheCAFileAndRecovers) {
  testutil::TempDir dir("curl-tls-");
  // The certificate is self-signed, so the same file serves as the server's identity and as the CA
  // to trust.
  auto cert = test::MakeCertificate(dir.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  test::EchoServer server;
  auto st = server.Start(&*cert);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Only the path exists so far; the file is written after the first transfer has failed.
  const std::string ca = dir.Path("ca.pem");
  testutil::ScopedEnv env;
  // A request without its own trust reads the environment when Perform runs, so this must be set
  // before the first transfer.
  env.Set("SSL_CERT_FILE", ca);
  testutil::LogCapture logs;

  // The CA file cannot be read yet: verification fails, and says so.
  Collect c;
  Result r = Perform({.url = server.url() + "/"}, c);
  EXPECT_EQ(r.end, End::kFailed);
  EXPECT_THAT(r.error, HasSubstr("certificate"));
  EXPECT_TRUE(logs.Contains("Cannot load trusted CA certificates: open " + ca));

  // Once it can, the next transfer trusts it: nothing of the failure stays.
  ASSERT_TRUE(testutil::WriteFile(ca, *testutil::ReadFile(cert->cert)));
  Collect ok;
  // The path is the same as before and only the file's content is new, so this passes only if the
  // failed load was not kept.
  r = Perform({.url = server.url() + "/"}, ok);
  ASSERT_EQ(r.end, End::kOk) << r.error;
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["method"], "GET");

  // A request's own sources take the place of the environment's.
  Collect other;
  // /dev/null reads as empty and so holds no CA. The transfer must fail although the environment's
  // file would verify this server, and although the transfer before it succeeded: a connection
  // made under other trust must not be reused.
  r = Perform(
      {.url = server.url() + "/", .trust = TrustSources{.files = {"/dev/null"}, .dirs = {}}},
      other);
  EXPECT_EQ(r.end, End::kFailed);
  EXPECT_THAT(r.error, HasSubstr("certificate"));
}

}  // namespace
}  // namespace curl
