/*
 * Checks one plain-text error in full: the status, the body with its added line feed, both
 * headers, and that no trailers are set.
 */
#include "lib/http/handler.h"

#include <gtest/gtest.h>

namespace http {
namespace {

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
