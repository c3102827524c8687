/*
 * Checks that system error texts come out with a lower-case first letter and the operation and
 * path in front.
 */
#include "lib/base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(OsErrorTest, ReasonsInLowerCase) {
  // The expected reasons are the C library's English messages, so they depend on its wording.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(PathErrorText("open", "/x/wuk.log", EACCES), "open /x/wuk.log: permission denied");
  EXPECT_EQ(PathErrorText("rename", "/a /b", EXDEV), "rename /a /b: invalid cross-device link");
}

TEST(OsErrorTest, LowerReason) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"End of file", "end of file"},
      {"Connection refused", "connection refused"},
      {"already lower", "already lower"},
      {"EOF", "EOF"},              // an acronym stays
      {"I/O error", "I/O error"},  //
      {"A", "A"},
      {"", ""},
  };
  // "I/O error" stays because its second character is no lower-case letter; "A" and "" are too
  // short to test one.
  for (const auto& c : cases) EXPECT_EQ(LowerReason(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
