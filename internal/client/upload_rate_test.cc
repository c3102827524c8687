#include "internal/client/upload_rate.h"

#include <gtest/gtest.h>

#include "internal/config/wukd/settings.h"

namespace wukd::client {
namespace {

// The limiter runs at the configured rate in bytes; no rate means no limiter.
TEST(UploadRateLimiterTest, AtTheConfiguredRateAndNoneWithoutOne) {
  auto settings = config::ReadDaemonSettings({"WUKD_UPLOAD_RATE_LIMIT=20MiB"});
  ASSERT_TRUE(settings);
  auto limiter = NewUploadRateLimiter(settings->uploadRateLimit);
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(limiter->rate(), 20971520);
  EXPECT_EQ(NewUploadRateLimiter(config::DaemonSettingsRecord{}.uploadRateLimit), nullptr);
}

}  // namespace
}  // namespace wukd::client
