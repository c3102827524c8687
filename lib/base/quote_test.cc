/*
 * Checks short escapes, control and invalid bytes, and that a valid two-byte character is kept or
 * escaped by its printability.
 */
#include "lib/base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\xff\x7f", 3)), "\"\\x01\\xff\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");  // U+0085 is not printable
}

}  // namespace
}  // namespace base
