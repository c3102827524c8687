// The gRPC-Web client against an independent server: the Node fake platform
// built on Connect for Node (plus raw answers made by hand on the same server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/rpcclient/client.h"
#include "lib/testutil/scoped_env.h"
#include "lib/testutil/temp_dir.h"
#include "test/fake-platform/fake_platform.h"
#include "veltora/dataplatform/v1alpha1/services/warehouse.pb.h"
#include "veltora/datastorage/v1alpha1/services/security_token.pb.h"
#include "veltora/wukd/v1alpha1/services/upload.pb.h"

namespace {

using fakeplatform::FakePlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace dp = veltora::dataplatform::v1alpha1;
namespace ds = veltora::datastorage::v1alpha1::services;
namespace wk = veltora::wukd::v1alpha1::services;

constexpr char kTokenMethod[] =
    "/veltora.datastorage.v1alpha1.services.SecurityTokenService/GenerateSecurityToken";
constexpr char kWatchMethod[] = "/fakeplatform.v1.StreamService/WatchUploads";
constexpr char kWarehouseMethod[] =
    "/veltora.dataplatform.v1alpha1.services.WarehouseService/GetWarehouse";

// The tests compare answers with these values. Tests that need another behaviour copy this object,
// add "mode", "stream" or "message", and hand the copy to SetConfig.
const nlohmann::json kConfig = {
    {"securityToken",
     {{"accessKeyId", "AKID-1"}, {"accessKeySecret", "secret-1"}, {"sessionToken", "session-1"}}},
    {"warehouse", {{"storage", {{"endpoint", "s3.example:9000"}, {"region", "eu-1"}}}}},
};

// Seven days. As a varint 604800 is 80 f5 24 (0 + 117 * 128 + 36 * 16384), the bytes that the wire
// checks below look for.
ds::GenerateSecurityTokenRequest tokenRequest() {
  ds::GenerateSecurityTokenRequest req;
  req.mutable_expire_duration()->set_seconds(604800);
  return req;
}

// An interceptor that sets one header.
rpcclient::UnaryInterceptor setHeader(std::string name, std::string value) {
  // The outer function is given the next step and returns the function that handles a call. Both
  // levels capture by value, because the parameters of setHeader are gone by the time a call runs.
  return [name, value](rpcclient::UnaryFunc next) -> rpcclient::UnaryFunc {
    return [name, value, next](rpcclient::Request& r, google::protobuf::Message* resp) {
      r.headers.Set(name, value);
      return next(r, resp);
    };
  };
}

class RpcClientFakeTest : public ::testing::Test {
 protected:
  // Each test gets its own server, so the request counts start at zero. A failed assertion here
  // makes gtest skip the test body, which would otherwise use a null fake_.
  void SetUp() override {
    auto fp = FakePlatform::Start(kConfig);
    ASSERT_TRUE(fp.has_value()) << fp.error().text();
    fake_ = std::move(*fp);
  }

  // Runs GenerateSecurityToken in `mode` and returns the error text ("" on success).
  std::string callInMode(const std::string& mode, const std::string& message = "") {
    // Starts from kConfig each time, so that no mode or message is left over from the call before.
    // The server reads the file at each request, so no restart is needed between modes.
    nlohmann::json c = kConfig;
    c["mode"] = mode;
    if (!message.empty()) c["message"] = message;
    fake_->SetConfig(c);
    rpcclient::UnaryClient client(fake_->url(), kTokenMethod);
    ds::GenerateSecurityTokenResponse resp;
    auto st = client.Call(tokenRequest(), &resp);
    return st ? "" : st.error().text();
  }

  std::unique_ptr<FakePlatform> fake_;
};

TEST_F(RpcClientFakeTest, SecurityTokenCallOnTheWire) {
  // The double space in the value shows that the client passes it on unchanged.
  rpcclient::UnaryClient client(fake_->url(), kTokenMethod,
                                {.interceptors = {setHeader("Authorization", "Bearer a b  c")}});
  ds::GenerateSecurityTokenResponse resp;
  auto st = client.Call(tokenRequest(), &resp);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(resp.access_key_id(), "AKID-1");
  EXPECT_EQ(resp.access_key_secret(), "secret-1");
  EXPECT_EQ(resp.session_token(), "session-1");
  EXPECT_GT(resp.expiration_time().seconds(), 0);

  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kTokenMethod);
  EXPECT_EQ(r.http_version, "1.1");
  // One gRPC-Web frame: flag byte 00, length 00 00 00 06 in big-endian order, then the message. In
  // it 0a 04 opens field 1 with 4 bytes, which hold 08 (field 1, varint) and 80 f5 24 (604800).
  // The explicit length 11 is needed because the literal contains NUL bytes, at which a plain C
  // string would end.
  EXPECT_EQ(r.body, std::string("\x00\x00\x00\x00\x06\x0a\x04\x08\x80\xf5\x24", 11));
  EXPECT_THAT(r.headers.Values("Content-Type"), ElementsAre("application/grpc-web+proto"));
  // Compression is declined for the HTTP body as a whole but offered for single gRPC messages in
  // the next check; GzipAnswer covers that second case.
  EXPECT_THAT(r.headers.Values("Accept-Encoding"), ElementsAre("identity"));
  EXPECT_THAT(r.headers.Values("Grpc-Accept-Encoding"), ElementsAre("gzip"));
  EXPECT_THAT(r.headers.Values("User-Agent"), ElementsAre(StartsWith("wukd-rpcclient/")));
  EXPECT_THAT(r.headers.Values("Authorization"), ElementsAre("Bearer a b  c"));
  // The body length is not announced: chunked on HTTP/1.1.
  EXPECT_THAT(r.headers.Values("Transfer-Encoding"), ElementsAre("chunked"));
  EXPECT_THAT(r.headers.Values("Content-Length"), IsEmpty());
  for (const char* absent : {"Te", "Grpc-Timeout", "Grpc-Encoding", "Expect", "Content-Encoding"}) {
    EXPECT_THAT(r.headers.Values(absent), IsEmpty()) << absent;
  }
}

TEST_F(RpcClientFakeTest, WarehouseCall) {
  rpcclient::UnaryClient client(fake_->url(), kWarehouseMethod);
  dp::services::GetWarehouseRequest req;
  req.set_name("warehouses/w1");
  dp::resources::Warehouse w;
  auto st = client.Call(req, &w);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(w.name(), "warehouses/w1");
  EXPECT_EQ(w.storage().endpoint(), "s3.example:9000");
  EXPECT_EQ(w.storage().region(), "eu-1");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The length 0x0f is 15: two bytes for the tag 0a and the size 0d, plus the 13 characters of the
  // name. With the 5 bytes of frame header that makes 20.
  EXPECT_EQ(reqs[0].body, std::string("\x00\x00\x00\x00\x0f\x0a\x0dwarehouses/w1", 20));
}

TEST_F(RpcClientFakeTest, InterceptorsRunInOrderAndSetReplaces) {
  rpcclient::UnaryClient client(
      fake_->url(), kTokenMethod,
      {.interceptors = {setHeader("X-Test", "first"), setHeader("x-test", "second")}});
  ds::GenerateSecurityTokenResponse resp;
  ASSERT_TRUE(client.Call(tokenRequest(), &resp).has_value());
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The two names differ in case alone, so this shows both that Set matches names without regard
  // to case and that the interceptors run in list order; the reverse order would leave "first".
  EXPECT_THAT(reqs[0].headers.Values("X-Test"), ElementsAre("second"));
}

TEST_F(RpcClientFakeTest, ControlCharacterInHeaderIsNeverSent) {
  // Covers CR LF, a final LF, a tab, a NUL and DEL. The NUL value needs its length of 10 spelled
  // out, or the string would stop after "Bearer a".
  for (const std::string& value :
       std::vector<std::string>{"Bearer abc\r\nX-Injected: 1", "Bearer abc\n", "Bearer a\tb",
                                std::string("Bearer a\0b", 10), "Bearer \x7f"}) {
    rpcclient::UnaryClient client(fake_->url(), kTokenMethod,
                                  {.interceptors = {setHeader("Authorization", value)}});
    ds::GenerateSecurityTokenResponse resp;
    auto st = client.Call(tokenRequest(), &resp);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("unavailable: "));
    EXPECT_EQ(st.error().code(), base::Code::kUnavailable);
    // Matters for the first two values, which contain "abc": the error must not repeat the header
    // value, since that can be a credential.
    EXPECT_THAT(st.error().text(), Not(HasSubstr("abc")));
  }
  // The server would have answered these calls normally, so an empty record shows that they were
  // stopped inside the client.
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(RpcClientFakeTest, FailureAnswers) {
  struct Case {
    std::string mode, message, want;
  };
  // The wanted text is the name of the code, a colon and the message. The first two rows take the
  // code from the HTTP status (401, 503). The "denied" row has a percent sign and UTF-8 letters in
  // its message, which gRPC sends percent-encoded, so the text must come back decoded exactly
  // once.
  const std::vector<Case> cases = {
      {"http401", "", "unauthenticated: HTTP status 401 Unauthorized"},
      {"http503", "", "unavailable: HTTP status 503 Service Unavailable"},
      {"denied", "no access to warehouses/w1: 100% sure, \xc3\xa9t\xc3\xa9",
       "permission_denied: no access to warehouses/w1: 100% sure, \xc3\xa9t\xc3\xa9"},
      {"unauthenticated", "", "unauthenticated: bad token"},
      {"two-messages", "", "unknown: unary stream has multiple messages"},
      {"no-status", "", "internal: gRPC protocol error: no Grpc-Status trailer"},
      {"headers-only", "gone away", "not_found: gone away"},
      {"details", "from details", "not_found: from details"},
  };
  for (const auto& c : cases) {
    // Adds the mode to the text of a failure, as the rows share one check.
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(callInMode(c.mode, c.message), c.want);
  }
}

TEST_F(RpcClientFakeTest, MalformedAnswersAreProtocolErrors) {
  EXPECT_THAT(callInMode("garbage"), StartsWith("internal: gRPC protocol error: "));
  EXPECT_THAT(callInMode("bad-encoding"), StartsWith("internal: gRPC protocol error: "));
  // An answer that is cut short has its own code, invalid_argument, where the two above give
  // internal. The "cut" row of EndsOfAStream expects the same code for streams.
  EXPECT_THAT(callInMode("truncated"), StartsWith("invalid_argument: gRPC protocol error: "));
}

TEST_F(RpcClientFakeTest, GzipAnswer) {
  // Does not use callInMode, which returns just the error text: the decoded fields have to be
  // looked at to know that the message was unpacked.
  nlohmann::json c = kConfig;
  c["mode"] = "gzip";
  fake_->SetConfig(c);
  rpcclient::UnaryClient client(fake_->url(), kTokenMethod);
  ds::GenerateSecurityTokenResponse resp;
  auto st = client.Call(tokenRequest(), &resp);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(resp.access_key_id(), "AKID-1");
  EXPECT_EQ(resp.session_token(), "session-1");
}

TEST_F(RpcClientFakeTest, UnknownMethodIsUnimplemented) {
  rpcclient::UnaryClient client(fake_->url(), "/veltora.nothing.Service/Method");
  ds::GenerateSecurityTokenResponse resp;
  auto st = client.Call(tokenRequest(), &resp);
  ASSERT_FALSE(st.has_value());
  // The path has no handler on the server, and the client turns the plain HTTP 404 into the gRPC
  // code unimplemented.
  EXPECT_EQ(st.error().text(), "unimplemented: HTTP status 404 Not Found");
}

TEST_F(RpcClientFakeTest, CallTimeLimit) {
  nlohmann::json c = kConfig;
  c["mode"] = "hang";
  fake_->SetConfig(c);
  rpcclient::UnaryClient client(fake_->url(), kTokenMethod,
                                {.call_timeout = std::chrono::milliseconds(300)});
  ds::GenerateSecurityTokenResponse resp;
  auto start = std::chrono::steady_clock::now();
  auto st = client.Call(tokenRequest(), &resp);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("deadline_exceeded: "));
  EXPECT_EQ(st.error().code(), base::Code::kDeadlineExceeded);
  // Far above the 300 ms limit to allow for a slow machine, yet well under the 60 s that applies
  // to a call with no limit of its own.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The request did reach the server, so it was the wait for the answer that ran out, not the
  // connection attempt.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(RpcClientFakeTest, CancelEndsACallInFlightAndLaterOnes) {
  nlohmann::json c = kConfig;
  c["mode"] = "hang";
  fake_->SetConfig(c);
  auto [scope, cancel] = base::Context::WithCancel(base::Context::Background());
  rpcclient::UnaryClient client(fake_->url(), kTokenMethod, {.cancel = scope});
  // The init-capture gives the lambda its own copy of cancel, since not every compiler lets a
  // lambda capture a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    // Once the request has reached the platform, which never answers.
    for (int i = 0; i < 200 && fake_->Requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    cancel();
  });
  ds::GenerateSecurityTokenResponse resp;
  auto start = std::chrono::steady_clock::now();
  auto st = client.Call(tokenRequest(), &resp);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "canceled: context canceled");
  EXPECT_EQ(st.error().code(), base::Code::kCanceled);
  // Well before the 60 s call limit.
  EXPECT_LT(took, std::chrono::seconds(20));
  // A later call on the cancelled scope does not go out at all.
  auto again = client.Call(tokenRequest(), &resp);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), base::Code::kCanceled);
  // Still the one request from the first call, so the second was refused before anything was sent.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(RpcClientFakeTest, ConcurrentCallsShareTheClient) {
  rpcclient::UnaryClient client(fake_->url(), kTokenMethod);
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it. The client is shared between them, while each call has
  // a response of its own.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        ds::GenerateSecurityTokenResponse resp;
        if (client.Call(tokenRequest(), &resp) && resp.access_key_id() == "AKID-1") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  // 8 threads with 5 calls each make 40. An equal count at the server shows that no call was lost
  // or sent twice.
  EXPECT_EQ(fake_->Requests().size(), 40u);
}

// A streaming call against the fake's WatchUploads: the paths of the
// messages seen, and the call's status text ("" when it succeeded).
struct Watched {
  std::vector<std::string> paths;
  std::string status;
};

class RpcClientStreamTest : public RpcClientFakeTest {
 protected:
  // Replaces the whole configuration, so each call starts again from kConfig. In `stream`, "count"
  // is the number of messages and "end" the way the stream finishes; without "end" it finishes
  // with success.
  void setStream(const nlohmann::json& stream, const std::string& message = "") {
    nlohmann::json c = kConfig;
    c["stream"] = stream;
    if (!message.empty()) c["message"] = message;
    fake_->SetConfig(c);
  }

  // Runs one streaming call to its end and blocks until then. `each` is optional and sees every
  // message after its path has been noted; an error it returns goes back to the client and ends
  // the call. `cancel` applies to this call alone.
  Watched watch(const rpcclient::StreamClient& client, const base::Context::Ptr& cancel = nullptr,
                std::function<base::Status(const wk::WatchUploadsResponse&)> each = nullptr) {
    wk::WatchUploadsRequest req;
    req.add_files("/srv/a");
    wk::WatchUploadsResponse resp;
    Watched w;
    auto st = client.Call(
        req, &resp,
        [&](const google::protobuf::Message& m) -> base::Status {
          // The client decodes each message into the resp given to Call and passes the callback
          // that same object. This is why the callback can read the typed resp without a cast, and
          // why anything to be kept must be copied out before the next message.
          EXPECT_EQ(&m, &resp);
          w.paths.push_back(resp.upload().path());
          return each ? each(resp) : base::Status();
        },
        cancel);
    if (!st) w.status = st.error().text();
    return w;
  }
};

TEST_F(RpcClientStreamTest, MessagesThenStatus) {
  setStream({{"count", 3}, {"intervalMs", 20}});
  rpcclient::StreamClient client(fake_->url(), kWatchMethod,
                                 {.interceptors = {setHeader("Authorization", "Bearer s")}});
  std::vector<int64_t> sent;
  Watched w = watch(client, nullptr, [&](const wk::WatchUploadsResponse& r) {
    sent.push_back(r.upload().bytes_sent());
    return base::Status();
  });
  EXPECT_EQ(w.status, "");
  EXPECT_THAT(w.paths, ElementsAre("/srv/a-0", "/srv/a-1", "/srv/a-2"));
  // Each message is decoded afresh: no field is left from the one before.
  EXPECT_THAT(sent, ElementsAre(0, 1, 2));

  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, kWatchMethod);
  EXPECT_EQ(reqs[0].http_version, "1.1");
  // The length 8 is the tag 0a, the size 06 and the six characters of "/srv/a"; the 5 bytes of
  // frame header bring it to 13.
  EXPECT_EQ(reqs[0].body, std::string("\x00\x00\x00\x00\x08\x0a\x06/srv/a", 13));
  EXPECT_THAT(reqs[0].headers.Values("Content-Type"), ElementsAre("application/grpc-web+proto"));
  EXPECT_THAT(reqs[0].headers.Values("Authorization"), ElementsAre("Bearer s"));
}

TEST_F(RpcClientStreamTest, EndsOfAStream) {
  struct Case {
    nlohmann::json stream;
    std::string message;
    size_t messages;
    std::string want;
  };
  // Messages that arrived before a bad end still count as delivered: with a count of 2 and
  // "denied", the callback runs twice and the call then fails. The first row shows that a stream
  // without messages is a success.
  const std::vector<Case> cases = {
      {{{"count", 0}}, "", 0, ""},
      {{{"count", 2}, {"end", "denied"}}, "not yours", 2, "permission_denied: not yours"},
      {{{"count", 0}, {"end", "denied"}}, "not yours", 0, "permission_denied: not yours"},
      {{{"count", 2}, {"end", "no-status"}},
       "",
       2,
       "internal: gRPC protocol error: no Grpc-Status trailer"},
      {{{"count", 1}, {"end", "cut"}},
       "",
       1,
       "invalid_argument: gRPC protocol error: truncated frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream.dump());
    setStream(c.stream, c.message);
    rpcclient::StreamClient client(fake_->url(), kWatchMethod);
    // Reads the configuration set just above, so setStream has to come before the call in every
    // round.
    Watched w = watch(client);
    EXPECT_EQ(w.paths.size(), c.messages);
    EXPECT_EQ(w.status, c.want);
  }
}

TEST_F(RpcClientStreamTest, UnknownMethodIsUnimplemented) {
  rpcclient::StreamClient missing(fake_->url(), "/fakeplatform.v1.StreamService/Nothing");
  // Gives the same text as the unary client does for an unknown method.
  EXPECT_EQ(watch(missing).status, "unimplemented: HTTP status 404 Not Found");
}

TEST_F(RpcClientStreamTest, MessagesArriveWhileTheStreamIsOpen) {
  // The server sends two messages and keeps the stream open: the callback
  // sees both before the end, and its error ends the call.
  setStream({{"count", 2}, {"end", "hang"}});
  rpcclient::StreamClient client(fake_->url(), kWatchMethod);
  Watched w = watch(client, nullptr, [](const wk::WatchUploadsResponse& r) -> base::Status {
    // bytes_sent counts from 0, so 1 means the second message. Its path is already in the list
    // when the error is returned, hence the two paths expected below.
    if (r.upload().bytes_sent() == 1) return base::Fail("seen enough");
    return {};
  });
  EXPECT_THAT(w.paths, ElementsAre("/srv/a-0", "/srv/a-1"));
  // The callback's error comes back as it was made, without a code name in front, unlike errors
  // that come from the server.
  EXPECT_EQ(w.status, "seen enough");
}

TEST_F(RpcClientStreamTest, CancelEndsAnOpenStream) {
  setStream({{"count", 1}, {"end", "hang"}});
  auto [scope, cancel] = base::Context::WithCancel(base::Context::Background());
  rpcclient::StreamClient client(fake_->url(), kWatchMethod);
  // Written by the callback and read by the cancelling thread, so it has to be atomic.
  std::atomic<bool> got_first{false};
  std::thread canceller([&, cancel = cancel] {
    // Waits up to about 10 s (400 times 25 ms) for the first message, so that the cancel hits a
    // stream that is open and has delivered something. After that it cancels in any case, or the
    // call would stay open.
    for (int i = 0; i < 400 && !got_first; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    cancel();
  });
  // The scope is passed with the call here; the unary client takes it in its options instead.
  Watched w = watch(client, scope, [&](const wk::WatchUploadsResponse&) {
    got_first = true;
    return base::Status();
  });
  // The lambda refers to got_first, so the thread must have ended before the test returns.
  canceller.join();
  EXPECT_THAT(w.paths, ElementsAre("/srv/a-0"));
  EXPECT_EQ(w.status, "canceled: context canceled");
  // A later call on the cancelled scope does not go out.
  EXPECT_EQ(watch(client, scope).status, "canceled: context canceled");
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST(RpcClientURLTest, URLsThatCannotBeUsed) {
  struct Case {
    std::string base;
    std::string want_part;
  };
  // The second and third rows have a host but no scheme, the fourth has a scheme that is not
  // supported, and the last lacks the closing bracket of its IPv6 address, so it fails while being
  // parsed.
  const std::vector<Case> cases = {
      {"", "http:// or https://"},
      {"127.0.0.1:8080", "http:// or https://"},
      {"platform.example/api", "http:// or https://"},
      {"ftp://127.0.0.1:21", "http:// or https://"},
      {"http://[::1", "parse URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    rpcclient::UnaryClient client(c.base, kTokenMethod);
    ds::GenerateSecurityTokenResponse resp;
    // Creating the client reports nothing about a bad URL; the error comes from Call, with the
    // same code as a failed connection.
    auto st = client.Call(tokenRequest(), &resp);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("unavailable: "));
    EXPECT_THAT(st.error().text(), HasSubstr(c.want_part));
  }
  // Missing scheme: the text says so.
  rpcclient::UnaryClient client("", kTokenMethod);
  ds::GenerateSecurityTokenResponse resp;
  EXPECT_THAT(client.Call(tokenRequest(), &resp).error().text(), HasSubstr("no scheme"));
}

TEST(RpcClientURLTest, ConnectionRefusedIsUnavailable) {
  // A port that was free a moment ago: bind, read it, close.
  auto fp = FakePlatform::Start({});
  ASSERT_TRUE(fp.has_value()) << fp.error().text();
  // A copy, because url() returns a reference into the object that the next line destroys.
  std::string url = (*fp)->url();
  // The destructor waits for the server process to exit, so nothing from it is listening on the
  // port when the call is made.
  fp->reset();
  rpcclient::UnaryClient client(url, kTokenMethod);
  ds::GenerateSecurityTokenResponse resp;
  auto st = client.Call(tokenRequest(), &resp);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("unavailable: "));
}

TEST(RpcClientTLSTest, HTTP2OverTLSWithTrustedCertFile) {
  // Declared before the server, so it is destroyed after it and the certificate files outlive the
  // process that uses them.
  testutil::TempDir dir("fake-platform-tls-");
  testutil::ScopedEnv env;
  auto files = FakePlatform::MakeCertificate(dir.path());
  ASSERT_TRUE(files.has_value()) << files.error().text();
  auto fp = FakePlatform::Start(kConfig, *files);
  ASSERT_TRUE(fp.has_value()) << fp.error().text();

  rpcclient::UnaryClient client((*fp)->url(), kTokenMethod,
                                {.interceptors = {setHeader("Authorization", "Bearer t")}});
  ds::GenerateSecurityTokenResponse resp;

  // Not trusted yet: the TLS failure is a connection failure.
  env.Set("SSL_CERT_FILE", "/dev/null");
  auto st = client.Call(tokenRequest(), &resp);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("unavailable: "));

  // The same client object now succeeds, which shows that the variable is looked up again for a
  // later call and that the failed attempt left nothing behind that blocks it.
  env.Set("SSL_CERT_FILE", files->cert);
  st = client.Call(tokenRequest(), &resp);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(resp.session_token(), "session-1");
  auto reqs = (*fp)->Requests();
  // Just the second call is on record: the first ended in the TLS handshake, before a request was
  // sent.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].http_version, "2.0");
  EXPECT_EQ(reqs[0].body, std::string("\x00\x00\x00\x00\x06\x0a\x04\x08\x80\xf5\x24", 11));
  EXPECT_THAT(reqs[0].headers.Values("authorization"), ElementsAre("Bearer t"));
  EXPECT_THAT(reqs[0].headers.Values("te"), IsEmpty());

  // Error answers over HTTP/2 carry no reason phrase; the standard one is used.
  (*fp)->SetConfig({{"mode", "http401"}});
  st = client.Call(tokenRequest(), &resp);
  ASSERT_FALSE(st.has_value());
  // The same text as the "http401" row of FailureAnswers gets over HTTP/1.1, so callers see no
  // difference between the protocols.
  EXPECT_EQ(st.error().text(), "unauthenticated: HTTP status 401 Unauthorized");
}

}  // namespace
