/*
 * Runs literal HTTP/1.x wire texts through Http1Decoder and checks the events that come out.
 * Decode plays the connection: it appends a piece to a buffer, calls Next until it asks for more,
 * and keeps the buffer between pieces because Next erases only what it consumed. Requests then
 * keeps the finished requests alone. Two tests repeat one text with different piece sizes, since
 * the result must not depend on where reads split it.
 */
#include "lib/http/http1_decoder.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// Feeds `wire` to a decoder in pieces of `step` bytes and collects events.
std::vector<Http1Event> Decode(std::string_view wire, std::size_t step, Http1Limits limits = {}) {
  Http1Decoder dec(limits);
  std::vector<Http1Event> events;
  std::string buf;
  // When i equals wire.size(), substr gives an empty piece rather than throwing, so even an empty
  // wire gets one call to Next.
  for (std::size_t i = 0; i <= wire.size(); i += step) {
    buf.append(wire.substr(i, step));
    for (;;) {
      Http1Event ev = dec.Next(buf);
      if (ev.kind == Http1Event::kNeedMore) break;
      // Read before the move below; an error ends the run because the decoder would keep returning
      // errors and this loop would not end.
      bool stop = ev.kind == Http1Event::kError;
      events.push_back(std::move(ev));
      if (stop) return events;
    }
  }
  return events;
}

std::vector<Request> Requests(const std::vector<Http1Event>& events) {
  std::vector<Request> out;
  for (const auto& ev : events) {
    if (ev.kind == Http1Event::kRequest) out.push_back(ev.request);
  }
  return out;
}

TEST(Http1DecoderTest, WholeRequestsAtAnySplit) {
  const std::string wire =
      "POST /a/b?c=d HTTP/1.1\r\nHost: x\r\nX-Test: 1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t step : {1u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    auto reqs = Requests(Decode(wire, step));
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/a/b?c=d");
    EXPECT_EQ(reqs[0].body, "hello");
    EXPECT_EQ(reqs[0].headers.Get("x-test"), "1");
    EXPECT_EQ(reqs[0].proto_major, 1);
    EXPECT_EQ(reqs[0].proto_minor, 1);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].path, "/second");
    EXPECT_EQ(reqs[1].body, "");
  }
}

TEST(Http1DecoderTest, ChunkedBodyWithTrailerKeepsOnlyTheHeader) {
  // Byte by byte too: the last chunk and its trailer arrive in small pieces.
  for (std::size_t step : {1u, 3u, 1000u}) {
    SCOPED_TRACE(step);
    auto events = Decode(
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nabcd\r\n2\r\nef\r\n0\r\nGrpc-Status: 0\r\n\r\n"
        "POST /empty HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\r\n"
        "GET /next HTTP/1.1\r\n\r\n",
        step);
    auto reqs = Requests(events);
    // Finding /empty and /next shows that each trailer was consumed to its end, with no bytes left
    // over to spoil the next request.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, "abcdef");
    EXPECT_EQ(reqs[0].headers.Get("grpc-status"), std::nullopt);
    EXPECT_EQ(reqs[0].headers.Get("transfer-encoding"), "chunked");
    EXPECT_EQ(reqs[1].path, "/empty");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].headers.Get("t"), std::nullopt);
    EXPECT_EQ(reqs[2].path, "/next");
  }
}

TEST(Http1DecoderTest, KeepAliveFollowsVersionAndConnection) {
  struct Case {
    std::string wire;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    auto events = Decode(c.wire, 100);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Http1Event::kRequest) << c.wire;
    EXPECT_EQ(events.back().keep_alive, c.keep_alive) << c.wire;
  }
}

TEST(Http1DecoderTest, HeaderEventComesFirstAndTellsExpectContinue) {
  // The whole text arrives in one piece, and still the header event is separate from the request.
  auto events = Decode(
      "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", 1000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Http1Event::kHeaderDone);
  EXPECT_TRUE(events[0].expect_continue);
  EXPECT_EQ(events[1].kind, Http1Event::kRequest);
}

TEST(Http1DecoderTest, BadInputGivesTheStatusToAnswer) {
  // Content-Length 11 and a chunk of size b (hex for 11) both exceed the 10-byte limit by one;
  // their header blocks stay under 64 bytes, so the body limit is what trips.
  Http1Limits small;
  small.max_body_bytes = 10;
  small.max_header_bytes = 64;
  // The garbage text is built with its length, 11, because it contains zero bytes that would end a
  // C string early.
  struct Case {
    std::string name, wire;
    int status;
  } cases[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11), 400},
      {"body over limit by length", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
      {"chunked body over limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nabcdefghijk\r\n", 413},
      {"header over limit", "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 431},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 505},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = Decode(c.wire, 5, small);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Http1Event::kError);
    EXPECT_EQ(events.back().status, c.status);
  }
}

}  // namespace
}  // namespace http
