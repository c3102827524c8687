// The server core against crafted HTTP requests, as the transport hands them
// over: the plain-text refusals, the call statuses in trailers, deadlines,
// metadata and the limits on request frames.
#include "lib/rpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/base/percent.h"
#include "lib/rpc/testdata/echo.pb.h"
#include "lib/rpc/wire.h"

namespace rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Trailer(const http::Response& r, std::string_view name) {
  return std::string(r.trailers.Get(name).value_or("<none>"));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opts;
    opts.unary_interceptors.push_back([this](CallContext& call,
                                             const google::protobuf::Message& req,
                                             const UnaryServerInfo&, const UnaryHandler& next) {
      ++intercepted_;
      return next(call, req);
    });
    server_ = std::make_unique<Server>(std::move(opts));
    auto st = server_->RegisterService(
        rpctest::SayRequest::descriptor()->file()->FindServiceByName("Echo"),
        {{"Say", Unary<rpctest::SayRequest, rpctest::SayReply>(
                     [](CallContext& call,
                        const rpctest::SayRequest& req) -> base::Result<rpctest::SayReply> {
                       rpctest::SayReply reply;
                       reply.set_text(req.text());
                       for (const auto& [k, v] : call.metadata()) {
                         reply.add_metadata(k + "=" + v);
                       }
                       if (call.deadline()) {
                         auto left = *call.deadline() - CallContext::Clock::now();
                         reply.set_deadline(std::to_string(
                             std::chrono::duration_cast<std::chrono::seconds>(left).count()));
                       }
                       return reply;
                     })},
         {"Fail",
          Unary<rpctest::SayRequest, rpctest::SayReply>(
              [](CallContext&, const rpctest::SayRequest& req) -> base::Result<rpctest::SayReply> {
                if (req.code() < 0) return base::Fail(base::Error(req.text()));
                return base::Fail(
                    base::Error::Status(static_cast<base::Code>(req.code()), req.text()));
              })}});
    ASSERT_TRUE(st) << st.error().text();
  }

  static http::Request Call(std::string path, std::string body,
                            std::string content_type = "application/grpc") {
    http::Request req;
    req.method = "POST";
    req.path = std::move(path);
    req.proto_major = 2;
    req.proto_minor = 0;
    req.headers.Add("content-type", std::move(content_type));
    req.headers.Add("te", "trailers");
    req.body = std::move(body);
    return req;
  }
  static std::string Say(std::string text) {
    rpctest::SayRequest m;
    m.set_text(std::move(text));
    return EncodeFrame(0, m.SerializeAsString());
  }
  static rpctest::SayReply Reply(const http::Response& r) {
    auto frame = ReadFirstFrame(r.body, 1 << 30);
    rpctest::SayReply reply;
    EXPECT_TRUE(frame.has_value());
    if (frame) {
      EXPECT_TRUE(reply.ParseFromString(std::string(frame->message)));
    }
    return reply;
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> intercepted_{0};
};

TEST_F(ServerTest, AnswersAUnaryCallWithTheStatusInTrailers) {
  auto req = Call("/rpctest.Echo/Say", Say("hello"), "application/grpc+proto");
  http::Response r = server_->Serve(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("content-type"), "application/grpc+proto");
  EXPECT_EQ(Reply(r).text(), "hello");
  EXPECT_EQ(Trailer(r, "grpc-status"), "0");
  EXPECT_EQ(Trailer(r, "grpc-message"), "<none>");
  EXPECT_EQ(intercepted_, 1);
}

TEST_F(ServerTest, RefusesWhatIsNotGrpcWithPlainText) {
  struct Case {
    std::string name;
    int proto_major;
    std::string method;
    std::optional<std::string> content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http1", 1, "POST", "application/grpc", "gRPC requires HTTP/2\n"},
      {"http1 grpc-web", 1, "POST", "application/grpc-web", "gRPC requires HTTP/2\n"},
      {"http1 preflight", 1, "OPTIONS", std::nullopt, "gRPC requires HTTP/2\n"},
      {"get", 2, "GET", "application/grpc", "invalid gRPC request method \"GET\"\n"},
      {"no content type", 2, "POST", std::nullopt, "invalid gRPC request content-type \"\"\n"},
      {"json", 2, "POST", "application/json",
       "invalid gRPC request content-type \"application/json\"\n"},
      {"suffix without separator", 2, "POST", "application/grpcfoo",
       "invalid gRPC request content-type \"application/grpcfoo\"\n"},
      {"letter case", 2, "POST", "Application/grpc",
       "invalid gRPC request content-type \"Application/grpc\"\n"},
      {"grpc-web over h2 at the core", 2, "POST", "application/grpc-web",
       "invalid gRPC request content-type \"application/grpc-web\"\n"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = "/rpctest.Echo/Say";
    req.proto_major = c.proto_major;
    if (c.content_type) req.headers.Add("Content-Type", *c.content_type);
    req.body = Say("x");
    http::Response r = server_->Serve(req);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.Get("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_TRUE(r.trailers.empty()) << c.name;
  }
  EXPECT_EQ(intercepted_, 0);
}

TEST_F(ServerTest, AcceptsTheGrpcContentTypeFamily) {
  for (std::string ct : {"application/grpc", "application/grpc+proto", "application/grpc;x=y"}) {
    auto req = Call("/rpctest.Echo/Say", Say("a"), ct);
    http::Response r = server_->Serve(req);
    EXPECT_EQ(Trailer(r, "grpc-status"), "0") << ct;
    EXPECT_EQ(r.headers.Get("content-type"), ct);
  }
}

TEST_F(ServerTest, TimeoutBecomesTheCallDeadline) {
  auto req = Call("/rpctest.Echo/Say", Say("a"));
  req.headers.Add("grpc-timeout", "120S");
  http::Response r = server_->Serve(req);
  std::string left = Reply(r).deadline();
  EXPECT_TRUE(left == "119" || left == "120") << left;

  // The largest hour count is clamped instead of overflowing.
  auto huge = Call("/rpctest.Echo/Say", Say("a"));
  huge.headers.Add("grpc-timeout", "99999999H");
  r = server_->Serve(huge);
  EXPECT_EQ(Trailer(r, "grpc-status"), "0");
  EXPECT_GT(std::stoll(Reply(r).deadline()), 365LL * 24 * 3600);

  auto none = Call("/rpctest.Echo/Say", Say("a"));
  EXPECT_EQ(Reply(server_->Serve(none)).deadline(), "");
}

TEST_F(ServerTest, MalformedTimeoutIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "malformed time-out: transport: timeout string is too short: \"5\"\n"},
      {"123456789S", "malformed time-out: transport: timeout string is too long: \"123456789S\"\n"},
      {"10x", "malformed time-out: transport: timeout unit is not recognized: \"10x\"\n"},
      {"1.5S", "malformed time-out: transport: timeout value is not a number: \"1.5S\"\n"},
      {"-5S", "malformed time-out: transport: timeout value is not a number: \"-5S\"\n"},
  };
  for (const auto& [value, body] : cases) {
    auto req = Call("/rpctest.Echo/Say", Say("a"));
    req.headers.Add("grpc-timeout", value);
    http::Response r = server_->Serve(req);
    EXPECT_EQ(r.status, 400) << value;
    EXPECT_EQ(r.body, body);
  }
}

TEST_F(ServerTest, BinaryMetadataIsDecodedPaddedOrNotAndSplitOnCommas) {
  auto req = Call("/rpctest.Echo/Say", Say("a"));
  req.headers.Add("user-agent", "grpc-c++/1.51");
  req.headers.Add("X-Trace", "abc");
  req.headers.Add("one-bin", "AAEC");  // padded, no padding needed
  req.headers.Add("two-bin", "AAE");   // unpadded
  req.headers.Add("three-bin", "aGk=,eW8");
  req.headers.Add("grpc-accept-encoding", "identity");
  http::Response r = server_->Serve(req);
  ASSERT_EQ(Trailer(r, "grpc-status"), "0");
  EXPECT_THAT(
      Reply(r).metadata(),
      ElementsAre("content-type=application/grpc", "grpc-accept-encoding=identity",
                  std::string("one-bin=\x00\x01\x02", 11), "three-bin=hi", "three-bin=yo",
                  std::string("two-bin=\x00\x01", 10), "user-agent=grpc-c++/1.51", "x-trace=abc"));
}

TEST_F(ServerTest, UndecodableBinaryMetadataIsRefused) {
  auto req = Call("/rpctest.Echo/Say", Say("a"));
  req.headers.Add("key-bin", "AQ==,!!");
  http::Response r = server_->Serve(req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "malformed binary metadata \"AQ==,!!\" in header \"key-bin\": "
            "illegal base64 data at input byte 0\n");
}

TEST_F(ServerTest, UnknownServiceAndMethodSkipTheInterceptors) {
  struct Case {
    std::string path, message;
  };
  for (const Case& c : std::vector<Case>{
           {"/rpctest.Nope/Say", "unknown service rpctest.Nope"},
           {"/rpctest.Echo/Nope", "unknown method Nope for service rpctest.Echo"},
           {"/rpctest.Other/Ping", "unknown service rpctest.Other"},
           {"/nomethod", "malformed method name: \"/nomethod\""},
       }) {
    auto req = Call(c.path, Say("a"));
    http::Response r = server_->Serve(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Trailer(r, "grpc-status"), "12") << c.path;
    EXPECT_EQ(base::PercentDecode(Trailer(r, "grpc-message")), c.message);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(intercepted_, 0);
}

TEST_F(ServerTest, UndecodableRequestIsInternalWithoutInterceptors) {
  auto req = Call("/rpctest.Echo/Say", EncodeFrame(0, "\xff\xff\xff"));
  http::Response r = server_->Serve(req);
  EXPECT_EQ(Trailer(r, "grpc-status"), "13");
  EXPECT_THAT(base::PercentDecode(Trailer(r, "grpc-message")),
              HasSubstr("grpc: error unmarshalling request: "));
  EXPECT_EQ(intercepted_, 0);
}

TEST_F(ServerTest, RequestFrameLimitsAndTruncation) {
  auto status_of = [&](std::string body) {
    auto req = Call("/rpctest.Echo/Say", std::move(body));
    http::Response r = server_->Serve(req);
    return Trailer(r, "grpc-status") + " " +
           base::PercentDecode(r.trailers.Get("grpc-message").value_or(""));
  };
  // A message of exactly the limit passes.
  rpctest::SayRequest big;
  big.set_text(std::string(4 * 1024 * 1024 - 5, 'a'));
  std::string payload = big.SerializeAsString();
  ASSERT_EQ(payload.size(), 4u * 1024 * 1024);
  EXPECT_EQ(status_of(EncodeFrame(0, payload)), "0 ");
  // One byte more is refused before it is read.
  EXPECT_EQ(status_of(EncodeFrame(0, payload + "a")),
            "8 grpc: received message larger than max (4194305 vs. 4194304)");
  // A prefix announcing 4 GiB with almost nothing behind it.
  EXPECT_EQ(status_of(std::string("\x00\xff\xff\xff\xff", 5) + "abc"),
            "8 grpc: received message larger than max (4294967295 vs. 4194304)");
  // Cut inside the prefix, cut inside the message, and no message at all.
  EXPECT_EQ(status_of(std::string("\x00\x00\x00", 3)),
            "13 grpc: request frame truncated: unexpected EOF");
  EXPECT_EQ(status_of(EncodeFrame(0, Say("hello").substr(5)).substr(0, 8)),
            "13 grpc: request frame truncated: unexpected EOF");
  EXPECT_EQ(status_of(""), "13 grpc: no request message");
  // Compressed messages without a negotiated encoding, and unknown flags.
  EXPECT_EQ(status_of(EncodeFrame(1, "x")),
            "13 grpc: compressed flag set with identity or empty encoding");
  EXPECT_EQ(status_of(EncodeFrame(7, "x")), "13 grpc: received unexpected payload format 7");
  // An empty message is a valid request.
  EXPECT_EQ(status_of(EncodeFrame(0, "")), "0 ");
  EXPECT_EQ(intercepted_, 2);
}

TEST_F(ServerTest, UnsupportedRequestEncodingIsUnimplemented) {
  auto req = Call("/rpctest.Echo/Say", Say("a"));
  req.headers.Add("grpc-encoding", "gzip");
  http::Response r = server_->Serve(req);
  EXPECT_EQ(Trailer(r, "grpc-status"), "12");
  EXPECT_EQ(base::PercentDecode(Trailer(r, "grpc-message")),
            "grpc: Decompressor is not installed for grpc-encoding \"gzip\"");
}

TEST_F(ServerTest, HandlerErrorsBecomeStatuses) {
  auto fail = [&](int code, std::string text) {
    rpctest::SayRequest m;
    m.set_code(code);
    m.set_text(std::move(text));
    auto req = Call("/rpctest.Echo/Fail", EncodeFrame(0, m.SerializeAsString()));
    return server_->Serve(req);
  };
  http::Response r = fail(5, "not here");
  EXPECT_EQ(Trailer(r, "grpc-status"), "5");
  EXPECT_EQ(Trailer(r, "grpc-message"), "not here");
  EXPECT_TRUE(r.body.empty());

  r = fail(-1, "Upload file failed: boom");
  EXPECT_EQ(Trailer(r, "grpc-status"), "2");
  EXPECT_EQ(Trailer(r, "grpc-message"), "Upload file failed: boom");

  // Percent-encoding: '%', bytes beyond ASCII and control characters.
  r = fail(3, "50% caf\xc3\xa9\nnext");
  EXPECT_EQ(Trailer(r, "grpc-message"), "50%25 caf%C3%A9%0Anext");
  EXPECT_EQ(base::PercentDecode(Trailer(r, "grpc-message")), "50% caf\xc3\xa9\nnext");
}

TEST(StatusFromError, FollowsCodesAndContextErrors) {
  struct Case {
    base::Error err;
    base::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {base::Error::Status(base::Code::kNotFound, "gone"), base::Code::kNotFound, "gone"},
      {base::Error::Status(base::Code::kNotFound, "gone").Wrap("outer"), base::Code::kUnknown,
       "outer: gone"},
      {base::Error::Canceled().Wrap("a").Wrap("b"), base::Code::kCanceled,
       "b: a: context canceled"},
      {base::Error::DeadlineExceeded().Wrap("a"), base::Code::kDeadlineExceeded,
       "a: context deadline exceeded"},
      {base::Error("plain"), base::Code::kUnknown, "plain"},
  };
  for (const auto& c : cases) {
    CallStatus st = StatusFromError(c.err);
    EXPECT_EQ(st.code, c.code) << c.err.text();
    EXPECT_EQ(st.message, c.message);
  }
}

TEST(ServerRegistration, RejectsDuplicatesAndMissingHandlers) {
  const auto* echo = rpctest::SayRequest::descriptor()->file()->FindServiceByName("Echo");
  auto h = Unary<rpctest::SayRequest, rpctest::SayReply>(
      [](CallContext&, const rpctest::SayRequest&) -> base::Result<rpctest::SayReply> {
        return rpctest::SayReply();
      });
  Server s;
  auto missing = s.RegisterService(echo, {{"Say", h}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "grpc: no handler for method \"rpctest.Echo.Fail\"");
  auto extra = s.RegisterService(echo, {{"Say", h}, {"Fail", h}, {"Other", h}});
  ASSERT_FALSE(extra);
  ASSERT_TRUE(s.RegisterService(echo, {{"Say", h}, {"Fail", h}}));
  auto twice = s.RegisterService(echo, {{"Say", h}, {"Fail", h}});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().text(), HasSubstr("duplicate service"));
}

}  // namespace
}  // namespace rpc
