#include "internal/client/upload_rate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/config/wukd/settings.h"

namespace wukd::client {
namespace {

// Every client gets the same limiter, at the configured rate in bytes.
TEST(UploadRateLimiterTest, OneLimiterAtTheConfiguredRate) {
  setenv("WUKD_UPLOAD_RATE_LIMIT", "20MiB", 1);
  config::LoadDaemonSettings();
  auto first = UploadRateLimiter();
  auto second = UploadRateLimiter();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->rate(), 20971520);
}

}  // namespace
}  // namespace wukd::client
