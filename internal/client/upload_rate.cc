#include "internal/client/upload_rate.h"

#include "internal/config/wukd/settings.h"

namespace wukd::client {

std::shared_ptr<base::RateLimiter> UploadRateLimiter() {
  static const std::shared_ptr<base::RateLimiter> limiter = [] {
    const int64_t rate = config::DaemonSettings().uploadRateLimit;
    return rate > 0 ? std::make_shared<base::RateLimiter>(rate) : nullptr;
  }();
  return limiter;
}

}  // namespace wukd::client
