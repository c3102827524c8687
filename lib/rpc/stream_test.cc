// Server-streaming calls in the server core: registration by the method's
// kind, the streaming answer (headers first, a frame per message, the status
// in the trailers once the handler returns), a client that goes away, and the
// logging and recovery interceptors around a stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/base/format.h"
#include "lib/base/percent.h"
#include "lib/log/text_formatter.h"
#include "lib/rpc/logging_interceptor.h"
#include "lib/rpc/recovery_interceptor.h"
#include "lib/rpc/server.h"
#include "lib/rpc/testdata/echo.pb.h"
#include "lib/rpc/wire.h"

namespace rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects what a streaming body writes; after `accept` writes it reports the
// client gone.
class CollectingWriter : public http::BodyWriter {
 public:
  // The default of 1 << 30 accepted writes is far beyond what these tests send, so a plain
  // CollectingWriter stands for a client that stays.
  explicit CollectingWriter(int accept = 1 << 30) : accept_(accept) {
    std::tie(done_, cancel_) = base::Context::WithCancel(base::Context::Background());
  }
  bool Write(std::string bytes) override {
    // The count is tested and then lowered. With accept = 2 the first two calls see 2 and 1 and
    // are stored, and the third sees 0, so it cancels the context and stores nothing.
    if (accept_-- <= 0) {
      cancel_();
      return false;
    }
    writes.push_back(std::move(bytes));
    return true;
  }
  const base::Context::Ptr& done() const override { return done_; }

  std::vector<std::string> writes;

 private:
  int accept_;
  base::Context::Ptr done_;
  base::Context::CancelFunc cancel_;
};

// Keeps each log line for the tests to inspect. The mutex covers Write alone; the tests read and
// clear `lines` directly, which relies on no call logging at that moment.
class MemoryWriter : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// The handler under test. The request's code field is the number of replies, and its text is both
// their prefix and the choice of ending, so "fail" with a count of 2 sends "fail 0" and "fail 1"
// and then returns NotFound. A count of zero or less goes straight to the ending.
base::Status Count(CallContext&, const rpctest::SayRequest& req, ServerStream& out) {
  for (int i = 0; i < req.code(); ++i) {
    rpctest::SayReply reply;
    reply.set_text(req.text() + " " + std::to_string(i));
    // A refused Send is the handler's sign that the client has gone. Returning here keeps it from
    // producing the rest of a long stream.
    if (!out.Send(reply)) return base::Fail(base::Error::Status(base::Code::kCanceled, "gone"));
  }
  if (req.text() == "fail") return base::Fail(base::Error::Status(base::Code::kNotFound, "gone"));
  if (req.text() == "throw") throw std::runtime_error("boom");
  return {};
}

// Drives a Server through Serve directly, with no network. SetUp registers Count behind both
// interceptors, Start builds a request for it, and the test then runs the returned stream against
// a CollectingWriter.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.SetOutput(log_);
    logger_.SetFormatter(std::make_unique<logging::TextFormatter>());
    ServerOptions opts;
    // The order matters: the "throw" case expects a logged code of Unknown, so recovery has to run
    // inside logging and turn the exception into an error before logging sees the outcome.
    opts.stream_interceptors = {
        StreamLoggingInterceptor(logger_), StreamRecoveryInterceptor([](const Panic& p) {
          return base::Error::Status(base::Code::kUnknown, "panic triggered: " + p.value);
        })};
    server_ = std::make_unique<Server>(std::move(opts));
    auto st = server_->RegisterService(
        rpctest::SayRequest::descriptor()->file()->FindServiceByName("Stream"),
        {{"Count", ServerStreaming<rpctest::SayRequest>(Count)}});
    // A fatal failure in SetUp keeps the test body from running against a server without the
    // method.
    ASSERT_TRUE(st) << st.error().text();
  }

  // Returns the response before the handler has run; the caller has to invoke resp.stream to make
  // the call happen. The path uses the service's full name, package included, while the descriptor
  // lookup in SetUp takes the short one.
  http::Response Start(std::string text, int count) {
    rpctest::SayRequest m;
    m.set_text(std::move(text));
    m.set_code(count);
    http::Request req;
    req.method = "POST";
    req.path = "/rpctest.Stream/Count";
    req.proto_major = 2;
    req.headers.Add("content-type", "application/grpc+proto");
    req.body = EncodeFrame(0, m.SerializeAsString());
    return server_->Serve(req);
  }
  // Decodes one write as one frame. The size comparison fails if a write holds anything after its
  // first frame. EXPECT is used because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  static std::string Text(const std::string& frame) {
    auto f = ReadFirstFrame(frame, 1 << 20);
    EXPECT_TRUE(f);
    if (!f) return "";
    EXPECT_EQ(f->message.size() + kFrameHeaderSize, frame.size());
    rpctest::SayReply r;
    EXPECT_TRUE(r.ParseFromArray(f->message.data(), static_cast<int>(f->message.size())));
    return r.text();
  }

  // Declared before server_ and therefore destroyed after it, since the server holds an
  // interceptor built on this logger.
  logging::Logger logger_;
  std::shared_ptr<MemoryWriter> log_ = std::make_shared<MemoryWriter>();
  std::unique_ptr<Server> server_;
};

TEST_F(StreamTest, HeadersFirstThenAFramePerMessageThenTheStatus) {
  http::Response resp = Start("n", 3);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("content-type"), "application/grpc+proto");
  EXPECT_TRUE(resp.body.empty());
  ASSERT_TRUE(resp.stream);
  // Nothing ran yet: the handler runs with the body.
  EXPECT_TRUE(log_->lines.empty());
  CollectingWriter w;
  // This runs the handler to its end; the trailers are its return value, so they cannot exist
  // before the last message is written.
  http::Headers trailers = resp.stream(w);
  ASSERT_EQ(w.writes.size(), 3u);
  EXPECT_EQ(Text(w.writes[0]), "n 0");
  EXPECT_EQ(Text(w.writes[2]), "n 2");
  EXPECT_EQ(trailers.Get("grpc-status"), "0");
  EXPECT_FALSE(trailers.Get("grpc-message"));
  ASSERT_EQ(log_->lines.size(), 1u);
  EXPECT_THAT(log_->lines[0], HasSubstr("msg=\"finished streaming call with code OK\""));
  EXPECT_THAT(log_->lines[0], HasSubstr("grpc.method=Count"));
  EXPECT_THAT(log_->lines[0], HasSubstr("grpc.service=rpctest.Stream"));
}

// Both endings come after two messages, so the status can no longer travel in the headers and has
// to arrive in the trailers.
TEST_F(StreamTest, ErrorsAndFaultsEndTheStreamWithTheirStatus) {
  struct Case {
    const char* text;
    std::string status, message, logged;
  } cases[] = {
      {"fail", "5", "gone", "finished streaming call with code NotFound"},
      {"throw", "2", "panic triggered: boom", "finished streaming call with code Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The log is shared by all cases of the loop, so it is emptied to let the count of one line
    // below hold for each.
    log_->lines.clear();
    http::Response resp = Start(c.text, 2);
    CollectingWriter w;
    http::Headers trailers = resp.stream(w);
    EXPECT_EQ(w.writes.size(), 2u);  // sent before the end
    EXPECT_EQ(trailers.Get("grpc-status"), c.status);
    // The message is percent-encoded on the wire, so it is decoded before comparing.
    EXPECT_EQ(base::PercentDecode(trailers.Get("grpc-message").value_or("")), c.message);
    ASSERT_EQ(log_->lines.size(), 1u);
    EXPECT_THAT(log_->lines[0], HasSubstr(c.logged));
  }
  // The server goes on serving.
  CollectingWriter w;
  EXPECT_EQ(Start("ok", 1).stream(w).Get("grpc-status"), "0");
}

// Of 1000 requested messages the writer takes two. The third Send fails, Count returns Canceled,
// and that status reaches both the trailers and the log.
TEST_F(StreamTest, AClientThatGoesAwayEndsTheHandler) {
  http::Response resp = Start("n", 1000);
  CollectingWriter w(/*accept=*/2);
  http::Headers trailers = resp.stream(w);
  EXPECT_EQ(w.writes.size(), 2u);
  EXPECT_TRUE(w.done()->Done());
  EXPECT_EQ(trailers.Get("grpc-status"), "1");  // Canceled, to nobody
  ASSERT_EQ(log_->lines.size(), 1u);
  EXPECT_THAT(log_->lines[0], HasSubstr("finished streaming call with code Canceled"));
}

TEST_F(StreamTest, UndecodableRequestsAreRefusedBeforeAnyStream) {
  http::Request req;
  req.method = "POST";
  req.path = "/rpctest.Stream/Count";
  req.proto_major = 2;
  req.headers.Add("content-type", "application/grpc");
  // Both bytes have the varint continuation bit set, so the first field tag has no end and the
  // message cannot be parsed, although the frame around it is well formed.
  req.body = EncodeFrame(0, "\xff\xff");
  http::Response resp = server_->Serve(req);
  EXPECT_FALSE(resp.stream);
  EXPECT_EQ(resp.trailers.Get("grpc-status"), "13");
  // An empty log shows that the refusal came before the logging interceptor.
  EXPECT_TRUE(log_->lines.empty());
}

TEST(StreamRegistration, TheHandlerMustBeOfTheMethodsKind) {
  auto unary = Unary<rpctest::SayRequest, rpctest::SayReply>(
      [](CallContext&, const rpctest::SayRequest&) -> base::Result<rpctest::SayReply> {
        return rpctest::SayReply();
      });
  auto stream = ServerStreaming<rpctest::SayRequest>(Count);
  const auto* file = rpctest::SayRequest::descriptor()->file();
  Server s;
  auto wrong = s.RegisterService(file->FindServiceByName("Stream"), {{"Count", unary}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "grpc: unary handler for streaming method \"rpctest.Stream.Count\"");
  // Fail gets a handler of the right kind, which leaves Say as the one mismatch the error can
  // name.
  auto wrong2 =
      s.RegisterService(file->FindServiceByName("Echo"), {{"Say", stream}, {"Fail", unary}});
  ASSERT_FALSE(wrong2);
  EXPECT_EQ(wrong2.error().text(), "grpc: streaming handler for unary method \"rpctest.Echo.Say\"");
  // The same server refused this service above, so this also checks that a refused registration
  // does not block a later correct one.
  EXPECT_TRUE(s.RegisterService(file->FindServiceByName("Stream"), {{"Count", stream}}));
}

}  // namespace
}  // namespace rpc
