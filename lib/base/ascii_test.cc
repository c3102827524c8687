#include "lib/base/ascii.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-Type: X-9"), "content-type: x-9");
  EXPECT_EQ(AsciiUpper("9f86d081aZ"), "9F86D081AZ");
  // Bytes outside A-Z and a-z stay, UTF-8 sequences included.
  EXPECT_EQ(AsciiLower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(AsciiUpper("\xc3\xa9t@[`{"), "\xc3\xa9T@[`{");
}

TEST(Ascii, EqualFoldIgnoresCaseOnly) {
  EXPECT_TRUE(EqualFold("100-Continue", "100-continue"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("h2c", "h2c "));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ only in the case bit
  EXPECT_TRUE(HasPrefixFold("HTTP2-Settings", "http2-"));
  EXPECT_FALSE(HasPrefixFold("h2", "h2c"));
}

}  // namespace
}  // namespace base
