#include "internal/client/upload_rate.h"

#include <gtest/gtest.h>

#include "internal/config/wukd/settings.h"
#include "lib/testutil/scoped_env.h"

namespace wukd::client {
namespace {

// Every client gets the same limiter, at the configured rate in bytes.
TEST(UploadRateLimiterTest, OneLimiterAtTheConfiguredRate) {
  testutil::ScopedEnv env;
  env.Set("WUKD_UPLOAD_RATE_LIMIT", "20MiB");
  config::LoadDaemonSettings();
  auto first = UploadRateLimiter();
  auto second = UploadRateLimiter();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->rate(), 20971520);
}

}  // namespace
}  // namespace wukd::client
