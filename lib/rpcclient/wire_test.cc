// Response decoding on hand-made byte sequences: the cases a real server
// rarely produces on demand (frame flags, truncation, details padding).
#include "lib/rpcclient/wire.h"

#include <gtest/gtest.h>

#include "google/protobuf/duration.pb.h"
#include "lib/base/percent.h"

namespace rpcclient::wire {
namespace {

// Builds the flag byte, the 4-byte big-endian length and the payload. The two bytes of kMessage
// under flag 0 become 00 00 00 00 02 08 05, seven bytes in all; the truncation cases below count
// on this layout.
std::string frame(uint8_t flag, std::string_view payload) {
  std::string f(1, static_cast<char>(flag));
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((n >> shift) & 0xff));
  return f.append(payload);
}

// Duration{seconds: 5}
const std::string kMessage("\x08\x05", 2);

// The headers name neither an encoding nor a status, so whatever a case built with this yields
// comes from its body alone.
Response ok(std::string body) {
  return Response{.status = 200,
                  .reason = "OK",
                  .headers = {{"content-type", "application/grpc-web+proto"}},
                  .body = std::move(body)};
}

// Folds success and failure into one string, so that a table row needs a single expected value.
// The "ok " prefix keeps a decoded message apart from an error text.
std::string decode(const Response& r) {
  google::protobuf::Duration d;
  auto st = DecodeUnaryResponse(r, &d);
  if (!st) return st.error().text();
  return "ok " + std::to_string(d.seconds());
}

// Runs whole responses through DecodeUnaryResponse and compares the exact text, which pins the
// code name, the message and also which check wins when several could fail.
TEST(WireTest, Responses) {
  const std::string trailer0 = frame(0x80, "grpc-status: 0\r\n");
  struct Case {
    const char* name;
    Response response;
    std::string want;
  };
  // Some rows fix an order of checks: "status beats the missing message" has neither payload nor
  // success, and the status is reported; the HTTP 500 row carries "grpc-status: 0" and fails all
  // the same. The truncation rows differ in what is left over: two bytes are less than the 5-byte
  // prefix, while six bytes hold the prefix and one of two payload bytes. In the undecodable row,
  // ff ff ff is a varint that never ends.
  const std::vector<Case> cases = {
      {"one message", ok(frame(0, kMessage) + trailer0), "ok 5"},
      {"trailer names in any case", ok(frame(0, kMessage) + frame(0x80, "GRPC-STATUS:0\r\n")),
       "ok 5"},
      {"status in headers only",
       Response{200, "OK", {{"Grpc-Status", "9"}, {"Grpc-Message", "not%20now"}}, ""},
       "failed_precondition: not now"},
      {"percent sign kept when not an escape",
       ok(frame(0x80, "grpc-status: 3\r\ngrpc-message: 100%\r\n")), "invalid_argument: 100%"},
      {"unknown code number", ok(frame(0x80, "grpc-status: 42\r\n")), "code_42"},
      // google.rpc.Status{code: 7, message: "deny"}, padded and unpadded
      {"details padded",
       ok(frame(0x80,
                "grpc-status: 2\r\ngrpc-message: x\r\n"
                "grpc-status-details-bin: CAcSBGRlbnk=\r\n")),
       "permission_denied: deny"},
      {"details unpadded",
       ok(frame(0x80,
                "grpc-status: 2\r\ngrpc-message: x\r\n"
                "grpc-status-details-bin: CAcSBGRlbnk\r\n")),
       "permission_denied: deny"},
      {"details that do not decode are ignored",
       ok(frame(0x80, "grpc-status: 2\r\ngrpc-message: x\r\ngrpc-status-details-bin: !!\r\n")),
       "unknown: x"},
      {"status beats the missing message", ok(frame(0x80, "grpc-status: 5\r\n")), "not_found"},
      {"no message and status 0", ok(trailer0), "unimplemented: unary response has zero messages"},
      {"status not a number", ok(frame(0, kMessage) + frame(0x80, "grpc-status: abc\r\n")),
       "internal: gRPC protocol error: invalid Grpc-Status"},
      {"no status", ok(frame(0, kMessage)),
       "internal: gRPC protocol error: no Grpc-Status trailer"},
      {"empty body", ok(""), "internal: gRPC protocol error: no Grpc-Status trailer"},
      {"second data frame", ok(frame(0, kMessage) + frame(0, kMessage) + trailer0),
       "unknown: unary stream has multiple messages"},
      {"bad flags", ok(frame(0x02, kMessage) + trailer0),
       "internal: gRPC protocol error: invalid frame flags 2"},
      {"truncated prefix", ok(frame(0, kMessage) + std::string("\x80\x00", 2)),
       "invalid_argument: gRPC protocol error: truncated frame prefix"},
      {"truncated body", ok(frame(0, kMessage).substr(0, 6)),
       "invalid_argument: gRPC protocol error: truncated frame"},
      {"compressed without encoding", ok(frame(1, kMessage) + trailer0),
       "invalid_argument: gRPC protocol error: compressed frame without a response encoding"},
      {"compressed frame that is not gzip",
       Response{200, "OK", {{"grpc-encoding", "gzip"}}, frame(1, kMessage) + trailer0},
       "invalid_argument: gRPC protocol error: frame does not decompress as gzip"},
      {"identity encoding",
       Response{200, "OK", {{"Grpc-Encoding", "identity"}}, frame(0, kMessage) + trailer0}, "ok 5"},
      {"unsupported encoding",
       Response{200, "OK", {{"Grpc-Encoding", "deflate"}}, frame(0, kMessage) + trailer0},
       "internal: gRPC protocol error: unsupported response encoding"},
      {"undecodable message", ok(frame(0, "\xff\xff\xff") + trailer0),
       "invalid_argument: gRPC protocol error: cannot decode google.protobuf.Duration"},
      {"HTTP 400", Response{400, "Bad Request", {}, ""}, "internal: HTTP status 400 Bad Request"},
      {"HTTP 403", Response{403, "Forbidden", {}, ""},
       "permission_denied: HTTP status 403 Forbidden"},
      {"HTTP 429", Response{429, "Too Many Requests", {}, ""},
       "unavailable: HTTP status 429 Too Many Requests"},
      {"HTTP 502", Response{502, "Bad Gateway", {}, ""},
       "unavailable: HTTP status 502 Bad Gateway"},
      {"HTTP 504", Response{504, "Gateway Timeout", {}, ""},
       "unavailable: HTTP status 504 Gateway Timeout"},
      {"HTTP 500, reason as sent", Response{500, "Oops", {{"grpc-status", "0"}}, ""},
       "unknown: HTTP status 500 Oops"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure report, since all rows share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.response), c.want);
  }
}

// A streamed body read in pieces of `step` bytes: the messages seen, in
// order, then the status text ("ok" when the call succeeded).
std::vector<std::string> readStream(const Response& r, size_t step) {
  std::vector<std::string> out;
  FrameReader reader;
  auto st = reader.Start(r);
  // An error ends the loop, as Feed must not be called after one. The last piece may be shorter
  // than step because substr stops at the end, and an empty body goes straight to Finish.
  for (size_t at = 0; st && at < r.body.size(); at += step) {
    st = reader.Feed(std::string_view(r.body).substr(at, step), [&](std::string_view m) {
      out.emplace_back(m);
      return base::Status();
    });
  }
  // Finish is asked only when no earlier step failed, so the first error is the one reported.
  if (st) st = reader.Finish(r.headers);
  out.push_back(st ? "ok" : st.error().text());
  return out;
}

TEST(WireTest, FrameReaderInPieces) {
  // The empty frame checks that a message of length zero is still delivered. The 17 bytes after
  // the trailer must not change the result, whether they come in the trailer's own piece or in
  // later ones.
  const std::string body = frame(0, "one") + frame(0, "") + frame(0, "three") +
                           frame(0x80, "grpc-status: 0\r\n") + "after the trailer";
  // The same messages whatever the pieces the body comes in.
  for (size_t step : {1, 2, 5, 7, 1000}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(readStream(ok(body), step), (std::vector<std::string>{"one", "", "three", "ok"}));
  }
  // Both frames are complete, so nothing is pending at the end and the missing trailer is the
  // error; the messages already delivered stay delivered.
  EXPECT_EQ(readStream(ok(frame(0, "one") + frame(0, "tw")), 3),
            (std::vector<std::string>{"one", "tw",
                                      "internal: gRPC protocol error: no Grpc-Status trailer"}));
  // Six of the second frame's eight bytes arrive, the prefix and "t". The partial message is never
  // handed out, and the text says "truncated frame" because the prefix itself was whole.
  EXPECT_EQ(
      readStream(ok(frame(0, "one") + frame(0, "two").substr(0, 6)), 4),
      (std::vector<std::string>{"one", "invalid_argument: gRPC protocol error: truncated frame"}));
  // A failing status does not take back the message that came before it, and with no Grpc-Message
  // the text is the code name alone.
  EXPECT_EQ(readStream(ok(frame(0, "one") + frame(0x80, "grpc-status: 5\r\n")), 1),
            (std::vector<std::string>{"one", "not_found"}));
  // Start rejects the 401, so the well-formed frame in the body is never read and "one" does not
  // appear.
  EXPECT_EQ(readStream(Response{401, "Unauthorized", {}, frame(0, "one")}, 1),
            (std::vector<std::string>{"unauthenticated: HTTP status 401 Unauthorized"}));
}

// All three frames arrive in a single Feed, so only the callback's error can keep the third from
// being delivered.
TEST(WireTest, FrameReaderStopsAtTheCallbacksError) {
  FrameReader reader;
  ASSERT_TRUE(reader.Start(ok("")).has_value());
  int seen = 0;
  auto st = reader.Feed(frame(0, "a") + frame(0, "b") + frame(0, "c"), [&](std::string_view) {
    // Fails on the second message, after one success, to show that reading goes on until the error
    // and not beyond it.
    return ++seen == 2 ? base::Status(base::Fail("enough")) : base::Status();
  });
  ASSERT_FALSE(st.has_value());
  // The callback's error comes back unchanged, without the "gRPC protocol error" prefix that
  // malformed frames get.
  EXPECT_EQ(st.error().text(), "enough");
  EXPECT_EQ(seen, 2);
}

// Covers the decoding applied to Grpc-Message. Hex digits count in either case, and %e2%82%ac
// gives the three bytes of one UTF-8 character. An escape that is cut short or not hexadecimal
// stays as written, so a message such as "100%" survives.
TEST(WireTest, PercentDecode) {
  EXPECT_EQ(base::PercentDecode("a%20b%3A%e2%82%ac"), "a b:\xe2\x82\xac");
  EXPECT_EQ(base::PercentDecode("%"), "%");
  EXPECT_EQ(base::PercentDecode("%2"), "%2");
  EXPECT_EQ(base::PercentDecode("%zz"), "%zz");
}

}  // namespace
}  // namespace rpcclient::wire
