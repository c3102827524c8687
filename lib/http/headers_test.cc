/*
 * Checks that Headers finds fields by name without regard to case, keeps the order they were added
 * in, and folds only the letters A to Z.
 */
#include "lib/http/headers.h"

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

  // Both Content-Type fields give way to one, so the three fields become two.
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

TEST(HeadersTest, FoldsOnlyAsciiLetters) {
  Headers h{{"Grpc-Status", "0"}, {"x-\xc9", "latin-1"}, {"a_b", "u"}, {"[x]", "b"}};
  EXPECT_EQ(h.Get("GRPC-STATUS"), "0");
  EXPECT_EQ(h.Get("A_B"), "u");
  // Bytes that differ by 0x20 but are not letters of A-Z are different.
  EXPECT_EQ(h.Get("x-\xe9"), std::nullopt);
  // 0x7f is '_' (0x5f) plus 0x20, and the literal is split so that b isn't read as another hex
  // digit.
  EXPECT_EQ(h.Get("a\x7f"
                  "b"),
            std::nullopt);
  EXPECT_EQ(h.Get("{x}"), std::nullopt);
}

}  // namespace
}  // namespace http
