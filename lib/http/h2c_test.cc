/*
 * Checks the upgrade decision, the settings decoding and the request clean-up on header lists
 * built by hand, then the text of serialised HTTP/1.1 responses. The upgrade cases sit in one
 * table, and a failure prints the index of its case. Each test builds its own values, so they
 * share no state and can run in any order.
 */
#include "lib/http/h2c.h"

#include <gtest/gtest.h>

#include "lib/http/http1_response.h"

namespace http {
namespace {

Headers Make(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Headers h;
  for (auto& [n, v] : fields) h.Add(n, v);
  return h;
}

TEST(H2cTest, UpgradeNeedsBothTokens) {
  struct Case {
    Headers headers;
    bool upgrade;
  } cases[] = {
      {Make({{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}}), true},
      {Make({{"upgrade", "websocket, H2C"},
             {"connection", "upgrade"},
             {"Connection", "http2-settings"}}),
       true},
      {Make({{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}), false},
      {Make({{"Upgrade", "h2"}, {"Connection", "Upgrade, HTTP2-Settings"}}), false},
      {Make({{"Upgrade", "h2cx"}, {"Connection", "HTTP2-Settings"}}), false},
      {Make({{"Connection", "HTTP2-Settings"}}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(IsH2cUpgrade(cases[i].headers), cases[i].upgrade) << i;
  }
}

TEST(H2cTest, SettingsPayloadIsOneUnpaddedURLSafeBase64Header) {
  // SETTINGS_MAX_CONCURRENT_STREAMS=100, SETTINGS_INITIAL_WINDOW_SIZE=65535 as curl sends them.
  auto ok = Http2SettingsPayload(Make({{"HTTP2-Settings", "AAMAAABkAAQAAP__"}}));
  ASSERT_TRUE(ok);
  // The length is passed because the payload starts with a zero byte, where a plain C string would
  // end: 16 characters of 6 bits make 12 bytes.
  EXPECT_EQ(*ok, std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x00\x00\xff\xff", 12));
  EXPECT_EQ(*Http2SettingsPayload(Make({{"HTTP2-Settings", ""}})), "");

  // In turn: slashes from the standard alphabet, padding, a lone character whose 6 bits cannot
  // fill a byte, and a space inside.
  for (const char* bad : {"AAMAAABkAAQAAP//", "AAMAAABkAAQAAP__==", "A", "AA AA"}) {
    EXPECT_FALSE(Http2SettingsPayload(Make({{"HTTP2-Settings", bad}}))) << bad;
  }
  EXPECT_FALSE(Http2SettingsPayload(Make({})));
  // The names differ only in letter case, so they count as one header given twice, refused even
  // though the values are equal.
  EXPECT_FALSE(Http2SettingsPayload(Make({{"HTTP2-Settings", "AA"}, {"http2-settings", "AA"}})));
}

TEST(H2cTest, UpgradedRequestDropsConnectionFields) {
  Request r;
  r.headers = Make({{"Host", "h"},
                    {"Connection", "Upgrade, HTTP2-Settings"},
                    {"Upgrade", "h2c"},
                    {"HTTP2-Settings", "AA"},
                    {"Content-Type", "application/grpc"}});
  Request up = UpgradedRequest(r);
  EXPECT_EQ(up.proto_major, 2);
  EXPECT_EQ(up.proto_minor, 0);
  ASSERT_EQ(up.headers.list().size(), 2u);
  EXPECT_EQ(up.headers.Get("host"), "h");
  EXPECT_EQ(up.headers.Get("content-type"), "application/grpc");
}

TEST(Http1ResponseTest, SerialisesWithLengthAndWithoutInjectedLines) {
  Response r;
  r.status = 404;
  r.headers.Add("X-A", "one\r\nInjected: yes");
  r.headers.Add("Bad Name", "v");
  r.headers.Add("Content-Length", "999");
  r.body = "nope";
  r.trailers.Add("grpc-status", "0");
  // CR and LF each become a space, hence the two after "one", and the value stays on one line. The
  // field with a space in its name is left out, the length is 4 from the body rather than the 999
  // added, and the trailer does not appear.
  EXPECT_EQ(SerializeHttp1Response(r, false, false),
            "HTTP/1.1 404 Not Found\r\nX-A: one  Injected: yes\r\nContent-Length: 4\r\n\r\nnope");
  EXPECT_EQ(SerializeHttp1Response(r, true, true),
            "HTTP/1.1 404 Not Found\r\nX-A: one  Injected: yes\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\n");
  Response none;
  none.status = 204;
  none.body = "dropped";
  EXPECT_EQ(SerializeHttp1Response(none, false, false), "HTTP/1.1 204 No Content\r\n\r\n");
}

}  // namespace
}  // namespace http
