#include "lib/base/user.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, JoinAndClean) {
  EXPECT_EQ(JoinPath("/home/u", ".wuk/config.yaml"), "/home/u/.wuk/config.yaml");
  EXPECT_EQ(JoinPath("/home/u/", "/.wuk//db/./uploader.db"), "/home/u/.wuk/db/uploader.db");
  EXPECT_EQ(JoinPath(".", ".wuk/logs/wuk.log"), ".wuk/logs/wuk.log");
  EXPECT_EQ(CleanPath("/a/b/../../.."), "/");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(UserTest, HomeIsFound) {
  auto home = CurrentUserHome();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace base
