// The gRPC-Web wrapper and the dispatcher in front of the real server core,
// fed crafted HTTP/1.1 requests as a browser or a gRPC-Web client sends them.
#include "lib/rpcweb/wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "lib/rpc/server.h"
#include "lib/rpc/testdata/echo.pb.h"
#include "lib/rpc/wire.h"
#include "lib/rpcweb/dispatcher.h"

namespace rpcweb {
namespace {

using ::testing::HasSubstr;

// Puts the dispatcher and wrapper over a real rpc::Server, so the tests go through the same path
// as live requests but without a socket. WebCall builds the request, handler_ answers it, and
// Frames cuts the answer body apart for checking.
class WrapperTest : public ::testing::Test {
 protected:
  // Registers two services: Echo, with a call that succeeds and one that fails, and Stream, with a
  // call that sends replies and then fails. Each registration is asserted, so a test body never
  // runs against a half-built server.
  void SetUp() override {
    auto st = server_.RegisterService(
        rpctest::SayRequest::descriptor()->file()->FindServiceByName("Echo"),
        {{"Say", rpc::Unary<rpctest::SayRequest, rpctest::SayReply>(
                     [](rpc::CallContext&,
                        const rpctest::SayRequest& req) -> base::Result<rpctest::SayReply> {
                       rpctest::SayReply reply;
                       reply.set_text(req.text());
                       return reply;
                     })},
         {"Fail", rpc::Unary<rpctest::SayRequest, rpctest::SayReply>(
                      [](rpc::CallContext&,
                         const rpctest::SayRequest& req) -> base::Result<rpctest::SayReply> {
                        // The request text becomes the status message, which lets a test choose
                        // characters that need escaping in grpc-message.
                        return base::Fail(base::Error::Status(base::Code::kNotFound, req.text()));
                      })}});
    ASSERT_TRUE(st);
    st = server_.RegisterService(
        rpctest::SayRequest::descriptor()->file()->FindServiceByName("Stream"),
        {{"Count", rpc::ServerStreaming<rpctest::SayRequest>(
                       [](rpc::CallContext&, const rpctest::SayRequest& req,
                          rpc::ServerStream& out) -> base::Status {
                         // The request's code field serves as the number of replies: code 3 with
                         // text "n" sends "n0", "n1" and "n2". A zero or negative code sends none
                         // and goes straight to the status.
                         for (int i = 0; i < req.code(); ++i) {
                           rpctest::SayReply reply;
                           reply.set_text(req.text() + std::to_string(i));
                           if (!out.Send(reply)) return base::Fail(base::Error::Canceled());
                         }
                         // Ends with an error even after successful sends, so a test can tell that
                         // the final status reached the trailer frame and was not assumed to be 0.
                         return base::Fail(base::Error::Status(base::Code::kNotFound, "end"));
                       })}});
    ASSERT_TRUE(st);
    grpc_ = server_.Handler();
    // The same gRPC handler sits behind the wrapper and beside it, as it does in production use of
    // the dispatcher.
    handler_ = NewDispatcher(WrapServer(grpc_), grpc_);
  }

  // Builds a call to the Echo service. The content type alone decides whether the framed message
  // goes in as raw bytes or as base64, so the body matches the form the wrapper will detect.
  static http::Request WebCall(std::string method, std::string text, std::string content_type) {
    rpctest::SayRequest m;
    m.set_text(std::move(text));
    std::string frame = rpc::EncodeFrame(0, m.SerializeAsString());
    http::Request req;
    req.method = "POST";
    req.path = "/rpctest.Echo/" + method;
    req.proto_major = 1;
    req.headers.Add("Host", "127.0.0.1:8091");
    req.headers.Add("Content-Type", content_type);
    req.headers.Add("X-Grpc-Web", "1");
    req.headers.Add("Origin", "https://elsewhere.example");
    req.body =
        content_type.starts_with("application/grpc-web-text") ? base::EncodeBase64(frame) : frame;
    // Counts the body as built here. Tests that change req.body afterwards leave this value stale,
    // which does no harm because the wrapper removes the header before calling the gRPC handler.
    req.headers.Add("Content-Length", std::to_string(req.body.size()));
    return req;
  }

  // Splits a binary gRPC-Web body into its frames.
  static std::vector<rpc::Frame> Frames(std::string_view body) {
    std::vector<rpc::Frame> out;
    while (!body.empty()) {
      // The second argument caps the message size at 1 MiB, far above what these tests produce.
      auto f = rpc::ReadFirstFrame(body, 1 << 20);
      EXPECT_TRUE(f.has_value());
      // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
      // recorded above and the loop is left here, before the empty result is dereferenced.
      if (!f) break;
      out.push_back(*f);
      // Steps over the 5-byte prefix (one flag byte, four length bytes) and the message, so each
      // pass shortens the body by at least 5 bytes.
      body.remove_prefix(5 + f->message.size());
    }
    return out;
  }

  // Declared before the handlers made from it, so it is destroyed after them.
  rpc::Server server_;
  http::Handler grpc_;
  http::Handler handler_;
};

// The plain success path: one message frame followed by the trailer frame, with the request's
// content type restored on the answer.
TEST_F(WrapperTest, BinaryCallOverHttp1) {
  auto req = WebCall("Say", "hello", "application/grpc-web+proto");
  http::Response r = handler_(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("content-type"), "application/grpc-web+proto");
  EXPECT_EQ(r.headers.Get("vary"), "Origin");
  EXPECT_FALSE(r.headers.Get("access-control-allow-origin"));
  // The list is built from the headers already in the answer before this header is added, so it
  // does not name itself; the two status names are appended last.
  EXPECT_EQ(r.headers.Get("access-control-expose-headers"),
            "Vary, Content-Type, grpc-status, grpc-message");
  // The status has moved into the body, so nothing may be left for the HTTP layer to send as
  // trailers.
  EXPECT_TRUE(r.trailers.empty());
  auto frames = Frames(r.body);
  ASSERT_EQ(frames.size(), 2u);
  rpctest::SayReply reply;
  ASSERT_EQ(frames[0].flags, 0);
  ASSERT_TRUE(reply.ParseFromString(std::string(frames[0].message)));
  EXPECT_EQ(reply.text(), "hello");
  EXPECT_EQ(frames[1].flags, 0x80);
  EXPECT_EQ(frames[1].message, "grpc-status: 0\r\n");
}

TEST_F(WrapperTest, ErrorStatusTravelsInTheTrailerFrame) {
  auto req = WebCall("Fail", "no such 100%", "application/grpc-web");
  http::Response r = handler_(req);
  EXPECT_EQ(r.headers.Get("content-type"), "application/grpc-web");
  auto frames = Frames(r.body);
  // A failed call has no message, so the trailer frame is the only frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0x80);
  // The lines are sorted by name, which puts grpc-message before grpc-status. The percent sign is
  // escaped as %25, and 5 is the number of kNotFound.
  EXPECT_EQ(frames[0].message, "grpc-message: no such 100%25\r\ngrpc-status: 5\r\n");
}

TEST_F(WrapperTest, TextCallAnswersOnePaddedChunkPerFrame) {
  auto req = WebCall("Say", "hey", "application/grpc-web-text+proto");
  // Clients may break the base64 text into lines.
  req.body.insert(4, "\r\n");
  http::Response r = handler_(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("content-type"), "application/grpc-web-text+proto");
  // Message frame: 5 + 5 bytes -> 16 characters ending in padding; trailer
  // frame: 5 + 16 bytes -> 28 characters.
  ASSERT_EQ(r.body.size(), 16u + 28u) << r.body;
  // The 10 bytes are three full groups of 3 and one byte over, hence two padding characters. The
  // 21-byte trailer frame divides evenly by 3 and has none.
  EXPECT_EQ(r.body.substr(14, 2), "==");
  // Each chunk is decoded alone in the strict padded form, which shows that the split falls
  // exactly on the frame boundary.
  auto message = base::DecodeBase64(r.body.substr(0, 16), base::Base64Form::kPadded);
  auto trailer = base::DecodeBase64(r.body.substr(16), base::Base64Form::kPadded);
  ASSERT_TRUE(message && trailer);
  rpctest::SayReply reply;
  ASSERT_TRUE(reply.ParseFromString(message->substr(5)));
  EXPECT_EQ(reply.text(), "hey");
  EXPECT_EQ(*trailer, rpc::EncodeFrame(0x80, "grpc-status: 0\r\n"));
}

TEST_F(WrapperTest, TextBodyThatIsNotBase64GetsAnErrorStatus) {
  // Covers characters outside the alphabet, a length of 7 that is no multiple of four, padding
  // without data, and raw bytes. The explicit length of 2 keeps the NUL byte in the last string.
  for (std::string body :
       std::vector<std::string>{"not base64!", "AAAAAAU", "====", std::string("\xff\x00", 2)}) {
    auto req = WebCall("Say", "", "application/grpc-web-text");
    req.body = body;
    http::Response r = handler_(req);
    // The failure is a gRPC status, not an HTTP one: the wrapper answers 200 itself and puts
    // status 13, kInternal, in the trailer frame.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("content-type"), "application/grpc-web-text");
    auto decoded = base::DecodeBase64(r.body, base::Base64Form::kPaddedChunks);
    ASSERT_TRUE(decoded) << r.body;
    auto frames = Frames(*decoded);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_THAT(std::string(frames[0].message), HasSubstr("grpc-status: 13\r\n"));
    EXPECT_THAT(
        std::string(frames[0].message),
        HasSubstr("grpc-message: grpc: error decoding base64 request body: illegal base64"));
  }
}

TEST_F(WrapperTest, RequestIsRewrittenIntoGrpc) {
  // Receives a copy of the request as the wrapped handler sees it, so the rewriting can be checked
  // without a server.
  http::Request seen;
  auto wrapped = WrapServer([&seen](http::Request& req) {
    seen = req;
    return http::Response{};
  });
  auto req = WebCall("Say", "x", "application/grpc-web-text+proto");
  // Copied before the call because the wrapper decodes req.body in place.
  std::string encoded = req.body;
  wrapped(req);
  EXPECT_EQ(seen.proto_major, 2);
  // Only the gRPC-Web part of the type is replaced; the "+proto" suffix survives.
  EXPECT_EQ(seen.headers.Get("content-type"), "application/grpc+proto");
  EXPECT_FALSE(seen.headers.Get("content-length"));
  // Encoding the decoded body again must give the original text, which proves that no byte was
  // lost or added.
  EXPECT_EQ(base::EncodeBase64(seen.body), encoded);
  EXPECT_EQ(seen.path, "/rpctest.Echo/Say");
}

// Each case fails one half of the gRPC-Web test, the method or the case-sensitive content-type
// prefix, so the dispatcher sends it to the gRPC handler, which refuses HTTP/1.1.
TEST_F(WrapperTest, WhatIsNotGrpcWebOverHttp1IsRefused) {
  struct Case {
    std::string name, method, path;
    std::optional<std::string> content_type;
  };
  const std::vector<Case> cases = {
      {"letter case", "POST", "/rpctest.Echo/Say", "Application/grpc-web"},
      {"preflight", "OPTIONS", "/rpctest.Echo/Say", std::nullopt},
      {"annotated HTTP path", "GET", "/wukd/v1alpha1/version", std::nullopt},
      {"native gRPC over HTTP/1.1", "POST", "/rpctest.Echo/Say", "application/grpc"},
      {"GET with gRPC-Web type", "GET", "/rpctest.Echo/Say", "application/grpc-web"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    req.proto_major = 1;
    if (c.content_type) req.headers.Add("Content-Type", *c.content_type);
    req.headers.Add("Origin", "https://elsewhere.example");
    req.headers.Add("Access-Control-Request-Method", "POST");
    req.headers.Add("Access-Control-Request-Headers", "content-type,x-grpc-web");
    http::Response r = handler_(req);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "gRPC requires HTTP/2\n") << c.name;
    // CORS headers come only from the wrapper's answer path, so their absence shows that the
    // wrapper did not handle the request.
    for (const auto& h : r.headers.list()) {
      EXPECT_FALSE(h.name.starts_with("Access-Control")) << c.name << ": " << h.name;
      EXPECT_NE(h.name, "Vary") << c.name;
    }
  }
}

TEST_F(WrapperTest, RefusalOfTheCoreIsPassedOnWithCorsHeaders) {
  auto req = WebCall("Say", "x", "application/grpc-web");
  // The value is no valid gRPC timeout, so the core refuses the request at HTTP level before any
  // call runs.
  req.headers.Add("grpc-timeout", "soon");
  http::Response r = handler_(req);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("malformed time-out: "));
  EXPECT_EQ(r.headers.Get("vary"), "Origin");
  // The text "application/grpc" does not occur in this value, so the wrapper's replacement leaves
  // it alone.
  EXPECT_EQ(r.headers.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("access-control-expose-headers"),
            "Vary, Content-Type, X-Content-Type-Options, grpc-status, grpc-message");
}

// Collects a streaming body's writes.
class Collect : public http::BodyWriter {
 public:
  // Keeps each write as a separate element, because the test checks where one write ends and the
  // next begins. Returning true tells the handler to go on.
  bool Write(std::string bytes) override {
    writes.push_back(std::move(bytes));
    return true;
  }
  const base::Context::Ptr& done() const override { return done_; }
  std::vector<std::string> writes;

 private:
  // A background context, so the stream is not cut short by cancellation.
  base::Context::Ptr done_ = base::Context::Background();
};

TEST_F(WrapperTest, StreamingCallPassesEachFrameAsWrittenThenTheTrailerFrame) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    std::string type = text ? "application/grpc-web-text+proto" : "application/grpc-web+proto";
    // WebCall supplies the headers; the path and body are replaced below with those of the
    // streaming call.
    auto req = WebCall("Say", "", type);
    rpctest::SayRequest m;
    m.set_text("n");
    m.set_code(3);
    std::string frame = rpc::EncodeFrame(0, m.SerializeAsString());
    req.path = "/rpctest.Stream/Count";
    req.body = text ? base::EncodeBase64(frame) : frame;
    http::Response r = handler_(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("content-type"), type);
    EXPECT_EQ(r.headers.Get("vary"), "Origin");
    ASSERT_TRUE(r.stream);
    // Nothing is produced until r.stream is run, so the body is still empty.
    EXPECT_TRUE(r.body.empty());
    Collect body;
    http::Headers trailers = r.stream(body);
    EXPECT_TRUE(trailers.empty());  // in the body, for HTTP/1.1 and HTTP/2 alike
    // Three replies and one trailer frame, each in its own write.
    ASSERT_EQ(body.writes.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      std::string bytes = body.writes[i];
      if (text) {
        // Each write is a padded chunk of its own.
        EXPECT_EQ(bytes.size() % 4, 0u);
        auto decoded = base::DecodeBase64(bytes, base::Base64Form::kPadded);
        ASSERT_TRUE(decoded) << bytes;
        bytes = *decoded;
      }
      auto frames = Frames(bytes);
      ASSERT_EQ(frames.size(), 1u);
      if (i < 3) {
        rpctest::SayReply reply;
        ASSERT_TRUE(reply.ParseFromString(std::string(frames[0].message)));
        EXPECT_EQ(reply.text(), "n" + std::to_string(i));
      } else {
        EXPECT_EQ(frames[0].flags, 0x80);
        // The trailer frame carries the status the handler returned after its last reply.
        EXPECT_EQ(frames[0].message, "grpc-message: end\r\ngrpc-status: 5\r\n");
      }
    }
  }
}

TEST(CanonicalHeaderName, AsGoWritesThem) {
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-CONTENT-type-options"), "X-Content-Type-Options");
  EXPECT_EQ(CanonicalHeaderName("grpc-status-details-bin"), "Grpc-Status-Details-Bin");
  // A space is not allowed in a header name, so the whole name comes back unchanged, without even
  // its first letter raised.
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");
}

}  // namespace
}  // namespace rpcweb
