/*
 * Makes the shared limiter, or returns null for zero and negative rates.
 */
#include "internal/client/upload_rate.h"

namespace wukd::client {

std::shared_ptr<base::RateLimiter> NewUploadRateLimiter(int64_t bytesPerSecond) {
  return bytesPerSecond > 0 ? std::make_shared<base::RateLimiter>(bytesPerSecond) : nullptr;
}

}  // namespace wukd::client
