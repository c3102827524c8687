/*
 * Looks up the home of the account running the test, so that account needs a user database entry.
 */
#include "lib/base/user.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UserTest, HomeIsFound) {
  auto home = CurrentUserHome();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace base
