// The logging and recovery interceptors in the server's chain, with the
// process logger's text formatter writing into memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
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

// Collects the formatter's output in one string. Both methods take the mutex, so a line written on
// another thread can't interleave with a read.
class MemoryWriter : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    // Only text ended by a newline counts as a line; an unfinished tail is left out.
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text_.substr(start, nl - start));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The keys of a key=value line in the order written.
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  // A key must stand at the start of the line or after a space, and may hold dots, as in
  // grpc.code.
  static const std::regex kKey(R"((?:^| )([A-Za-z_.]+)=)");
  std::string quoted_free;
  bool in_quotes = false;
  for (size_t i = 0; i < line.size(); ++i) {  // blank out quoted values
    char c = line[i];
    // A quote after a backslash belongs to the value and doesn't end it, so escaped quotes inside
    // an error text keep the state right.
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) in_quotes = !in_quotes;
    // Masks quoted content with x, so that text such as "a b=c" inside a value isn't taken for a
    // key b. The quotes themselves stay.
    quoted_free.push_back(in_quotes && c != '"' ? 'x' : c);
  }
  for (std::sregex_iterator it(quoted_free.begin(), quoted_free.end(), kKey), end; it != end;
       ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

std::string Field(const std::string& line, const std::string& key) {
  std::smatch m;
  // Escapes the dots of the key, or the one in "grpc.code" would match any character.
  std::regex re("(?:^| )" + std::regex_replace(key, std::regex(R"(\.)"), R"(\.)") +
                R"(=("(?:[^"\\]|\\.)*"|[^ ]*))");
  return std::regex_search(line, m, re) ? m[1].str() : "<none>";
}

// Puts the stack on the lines after the panic value and returns a status error, so the code is
// Unknown both in the log and in the reply.
base::Error PanicStatus(const Panic& p) {
  return base::Error::Status(base::Code::kUnknown,
                             base::Sprintf("panic triggered: %v\n%s", p.value, p.stack));
}

// Runs calls through a real Server with logging and recovery installed, without a network: Call
// builds the request by hand and Serve answers it directly.
class InterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<MemoryWriter>();
    logger_.SetOutput(writer_);
    logger_.SetFormatter(std::make_unique<logging::TextFormatter>());
    // The lowest threshold, so that no line is filtered out whatever level its code maps to.
    logger_.SetLevel(logging::Level::kTrace);
    ServerOptions opts;
    // Logging comes first and is therefore outermost: it sees a thrown exception already turned
    // into an error. The other way round, the exception would pass the logging step before it
    // writes its line.
    opts.unary_interceptors = {UnaryLoggingInterceptor(logger_),
                               UnaryRecoveryInterceptor(PanicStatus)};
    server_ = std::make_unique<Server>(std::move(opts));
    // The request selects the outcome: special texts throw or cancel, then a nonzero code fails
    // with that status, and anything else is echoed.
    auto handler = [](CallContext&,
                      const rpctest::SayRequest& req) -> base::Result<rpctest::SayReply> {
      if (req.text() == "throw") throw std::runtime_error("boom");
      // Not derived from std::exception, so it reaches the catch-all branch of the recovery.
      if (req.text() == "throw int") throw 42;
      // Wrapped, so the error no longer counts as a plain status when it is logged.
      if (req.text() == "canceled") return base::Fail(base::Error::Canceled().Wrap("wait"));
      if (req.code() != 0) {
        return base::Fail(base::Error::Status(static_cast<base::Code>(req.code()), "failed"));
      }
      rpctest::SayReply reply;
      reply.set_text(req.text());
      return reply;
    };
    auto st = server_->RegisterService(
        rpctest::SayRequest::descriptor()->file()->FindServiceByName("Echo"),
        {{"Say", Unary<rpctest::SayRequest, rpctest::SayReply>(handler)},
         {"Fail", Unary<rpctest::SayRequest, rpctest::SayReply>(handler)}});
    // A fatal failure in SetUp keeps the test body from running against a server without its
    // service.
    ASSERT_TRUE(st);
  }

  // Sends one Say call and returns the whole response. An empty timeout leaves the header out, so
  // the call has no deadline.
  http::Response Call(std::string text, int code = 0, std::string timeout = "") {
    rpctest::SayRequest m;
    m.set_text(std::move(text));
    m.set_code(code);
    http::Request req;
    req.method = "POST";
    req.path = "/rpctest.Echo/Say";
    req.proto_major = 2;
    req.headers.Add("content-type", "application/grpc");
    if (!timeout.empty()) req.headers.Add("grpc-timeout", timeout);
    // Flag 0 marks the message as uncompressed.
    req.body = EncodeFrame(0, m.SerializeAsString());
    return server_->Serve(req);
  }

  logging::Logger logger_;
  std::shared_ptr<MemoryWriter> writer_;
  std::unique_ptr<Server> server_;
};

TEST_F(InterceptorTest, SuccessfulCallLeavesOneLineWithSortedFields) {
  Call("hi");
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The time, level and message lead, and the call's fields follow in alphabetical order. Neither
  // an error nor a deadline key may appear for this call.
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"time", "level", "msg", "grpc.code",
                                                  "grpc.method", "grpc.service", "grpc.start_time",
                                                  "grpc.time_ms", "span.kind", "system"}));
  EXPECT_EQ(Field(line, "level"), "info");
  // The value contains spaces and is therefore quoted, unlike the single-word fields below.
  EXPECT_EQ(Field(line, "msg"), "\"finished unary call with code OK\"");
  EXPECT_EQ(Field(line, "grpc.code"), "OK");
  EXPECT_EQ(Field(line, "grpc.method"), "Say");
  EXPECT_EQ(Field(line, "grpc.service"), "rpctest.Echo");
  EXPECT_EQ(Field(line, "span.kind"), "server");
  EXPECT_EQ(Field(line, "system"), "grpc");
  EXPECT_TRUE(
      std::regex_match(Field(line, "grpc.start_time"),
                       std::regex(R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re")))
      << line;
  // Whole microseconds over 1000: at most three decimals, never an exponent
  // for calls between a millisecond and 1000 s.
  std::string ms = Field(line, "grpc.time_ms");
  // A call of 81 microseconds gives 0.081. The second alternative admits exponent notation for
  // very short calls, such as 1e-03.
  EXPECT_TRUE(std::regex_match(ms, std::regex(R"(\d+(\.\d{1,3})?|\d(\.\d+)?e-0\d)"))) << ms;
}

TEST_F(InterceptorTest, DeadlineFieldOnlyWithADeadline) {
  // "30S" is thirty seconds in grpc-timeout notation.
  Call("a", 0, "30S");
  Call("b");
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::string deadline = Field(lines[0], "grpc.request.deadline");
  EXPECT_TRUE(std::regex_match(
      deadline, std::regex(R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re")))
      << lines[0];
  // Comparing as text works because both stamps have the same fixed-width layout, largest unit
  // first, and normally the same zone offset.
  EXPECT_GT(deadline, Field(lines[0], "grpc.start_time"));
  EXPECT_EQ(Field(lines[1], "grpc.request.deadline"), "<none>");
}

TEST_F(InterceptorTest, LevelFollowsTheCode) {
  // Code 0 is absent because the handler would reply normally. 17 and 40 lie beyond the defined
  // codes and must fall back to error.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "info"},     {2, "error"},   {3, "info"},    {4, "warning"},  {5, "info"},
      {6, "info"},     {7, "warning"}, {8, "warning"}, {9, "warning"},  {10, "warning"},
      {11, "warning"}, {12, "error"},  {13, "error"},  {14, "warning"}, {15, "error"},
      {16, "info"},    {17, "error"},  {40, "error"},
  };
  // The calls run one after another, so line i belongs to case i.
  for (const auto& [code, level] : cases) Call("x", code);
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& line = lines[i];
    std::string name = base::CodeName(static_cast<base::Code>(cases[i].first));
    EXPECT_EQ(Field(line, "level"), cases[i].second) << line;
    // A name with a parenthesis, as for an undefined code, is expected in quotes; the others are
    // bare words.
    EXPECT_EQ(Field(line, "grpc.code"),
              name.find('(') == std::string::npos ? name : "\"" + name + "\"");
    EXPECT_THAT(line, HasSubstr("finished unary call with code " + name));
    // The error sorts first among the fields.
    EXPECT_EQ(Keys(line)[3], "error") << line;
    EXPECT_EQ(Field(line, "error"), "failed");
  }
}

TEST_F(InterceptorTest, ContextErrorsAreLoggedAsUnknownButAnsweredByKind) {
  http::Response r = Call("canceled");
  // The client still gets 1, the number of Canceled, although the log line says Unknown.
  EXPECT_EQ(r.trailers.Get("grpc-status"), "1");
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Field(lines[0], "grpc.code"), "Unknown");
  // Canceled would have been logged at info, so the level too shows that the logged code decides.
  EXPECT_EQ(Field(lines[0], "level"), "error");
  EXPECT_EQ(Field(lines[0], "error"), "\"wait: context canceled\"");
}

TEST_F(InterceptorTest, RecoveryTurnsAFaultIntoUnknownAndServesTheNextCall) {
  http::Response r = Call("throw");
  EXPECT_EQ(r.trailers.Get("grpc-status"), "2");
  // The trailer carries the message percent-encoded, since raw newlines can't stand in a header
  // value. A missing trailer becomes an empty string and fails the check below.
  std::string message = base::PercentDecode(r.trailers.Get("grpc-message").value_or(""));
  EXPECT_THAT(message, StartsWith("panic triggered: boom\n"));
  // A stack with frames of this process follows.
  EXPECT_GT(std::count(message.begin(), message.end(), '\n'), 3) << message;

  // The thrown 42 can't be read in a catch-all, so the fixed text "<nil>" stands in for it.
  r = Call("throw int");
  EXPECT_THAT(base::PercentDecode(r.trailers.Get("grpc-message").value_or("")),
              StartsWith("panic triggered: <nil>\n"));

  r = Call("after");
  EXPECT_EQ(r.trailers.Get("grpc-status"), "0");

  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Field(lines[0], "level"), "error");
  EXPECT_EQ(Field(lines[0], "grpc.code"), "Unknown");
  // The stack's newlines appear escaped in the log, which is why three calls still make exactly
  // three lines.
  EXPECT_THAT(Field(lines[0], "error"), StartsWith("\"panic triggered: boom\\n"));
  EXPECT_EQ(Field(lines[2], "grpc.code"), "OK");
}

TEST(InterceptorChain, FirstIsOutermost) {
  std::vector<std::string> trace;
  // `name` is captured by value because the parameter ends with this function, while `trace`
  // outlives the chain.
  auto tag = [&trace](std::string name) -> UnaryServerInterceptor {
    return [&trace, name](CallContext& c, const google::protobuf::Message& m,
                          const UnaryServerInfo&, const UnaryHandler& next) {
      trace.push_back(name + ">");
      auto r = next(c, m);
      trace.push_back("<" + name);
      return r;
    };
  };
  auto chain = ChainUnaryInterceptors({tag("a"), tag("b"), tag("c")});
  CallContext call("/x.Y/Z", std::nullopt, {}, "");
  rpctest::SayRequest req;
  auto r =
      chain(call, req, UnaryServerInfo{"/x.Y/Z"},
            [&trace](CallContext&, const google::protobuf::Message&) -> base::Result<MessagePtr> {
              trace.push_back("handler");
              return std::make_unique<rpctest::SayReply>();
            });
  EXPECT_TRUE(r);
  // Code before `next` runs from first to last, code after it in reverse, with the handler once in
  // the middle.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "c>", "handler", "<c", "<b", "<a"}));
}

TEST(LoggedCode, StatusesOnlyWhenUnwrapped) {
  base::Error st = base::Error::Status(base::Code::kNotFound, "x");
  EXPECT_EQ(LoggedCode(nullptr), base::Code::kOk);
  EXPECT_EQ(LoggedCode(&st), base::Code::kNotFound);
  // Wrapping a status hides its code from LoggedCode, so NotFound turns into Unknown here.
  base::Error wrapped = st.Wrap("ctx");
  EXPECT_EQ(LoggedCode(&wrapped), base::Code::kUnknown);
}

}  // namespace
}  // namespace rpc
