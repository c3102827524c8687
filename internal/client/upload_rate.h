// The daemon's one upload rate limiter: WUKD_UPLOAD_RATE_LIMIT bytes a second
// shared by every S3 client the daemon builds, so the limit holds for all
// uploads together.
//
//   s3::ClientOptions options{...};
//   options.rate_limiter = UploadRateLimiter();  // null: no limit
//
// Made on first use from DaemonSettings().uploadRateLimit, which start-up has
// loaded by then; later changes of the settings are not seen. Safe from any
// thread.
#pragma once

#include <memory>

#include "lib/base/rate_limiter.h"

namespace wukd::client {

std::shared_ptr<base::RateLimiter> UploadRateLimiter();

}  // namespace wukd::client
