#include "lib/http/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace http {
namespace {

using ::testing::ElementsAre;

TEST(HeadersTest, LookupsIgnoreCaseAndKeepOrder) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("x-one", "1");
  h.Add("CONTENT-TYPE", "b");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_THAT(h.Values("Content-type"), ElementsAre("a", "b"));
  EXPECT_EQ(h.Get("missing"), std::nullopt);

  h.Set("content-type", "c");
  EXPECT_THAT(h.Values("Content-Type"), ElementsAre("c"));
  ASSERT_EQ(h.list().size(), 2u);
  EXPECT_EQ(h.list()[0].name, "content-type");  // in the first one's place
  h.Set("new", "n");
  EXPECT_EQ(h.list().back().value, "n");

  h.Remove("X-ONE");
  EXPECT_EQ(h.Get("x-one"), std::nullopt);
  EXPECT_EQ(h.list().size(), 2u);
}

TEST(PlainTextErrorTest, SetsTypeNosniffAndLineFeed) {
  Response r = PlainTextError(400, "gRPC requires HTTP/2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "gRPC requires HTTP/2\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(r.trailers.empty());
}

}  // namespace
}  // namespace http
