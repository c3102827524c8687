/*
 * Checks that variables changed, added or removed through a ScopedEnv are as before once it is
 * gone.
 */
#include "lib/testutil/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace testutil {
namespace {

// Tells an unset variable (nullopt) from one set to an empty value.
std::optional<std::string> Get(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnvTest, EveryChangeIsUndone) {
  ::setenv("TESTUTIL_A", "a0", 1);
  ::setenv("TESTUTIL_PRE_1", "p1", 1);
  ::setenv("TESTUTIL_PRE_2", "p2", 1);
  ::unsetenv("TESTUTIL_NEW");
  {
    ScopedEnv env;
    env.Set("TESTUTIL_A", "a1");
    env.Set("TESTUTIL_A", "a2");  // the first value before is what comes back
    env.Set("TESTUTIL_NEW", "n");
    env.UnsetPrefix("TESTUTIL_PRE_");
    EXPECT_EQ(Get("TESTUTIL_A"), "a2");
    EXPECT_EQ(Get("TESTUTIL_NEW"), "n");
    EXPECT_EQ(Get("TESTUTIL_PRE_1"), std::nullopt);
    EXPECT_EQ(Get("TESTUTIL_PRE_2"), std::nullopt);
    // UnsetPrefix has already saved p1 for this name, so setting it again must not replace the
    // saved value.
    env.Set("TESTUTIL_PRE_1", "again");
  }
  EXPECT_EQ(Get("TESTUTIL_A"), "a0");
  EXPECT_EQ(Get("TESTUTIL_NEW"), std::nullopt);
  EXPECT_EQ(Get("TESTUTIL_PRE_1"), "p1");
  EXPECT_EQ(Get("TESTUTIL_PRE_2"), "p2");
  // TESTUTIL_NEW is missing here because the restore has already unset it.
  for (const char* n : {"TESTUTIL_A", "TESTUTIL_PRE_1", "TESTUTIL_PRE_2"}) ::unsetenv(n);
}

}  // namespace
}  // namespace testutil
