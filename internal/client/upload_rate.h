// The daemon's upload rate limiter: WUKD_UPLOAD_RATE_LIMIT bytes a second
// shared by every S3 client the daemon builds, so the limit holds for all
// uploads together. The file service makes one from its settings and hands
// the same one to every client it asks for.
//
//   auto limiter = NewUploadRateLimiter(settings.uploadRateLimit);  // null: no limit
//   auto minio = GetMinioClient(record, filename, cancel, limiter);
//
// Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/rate_limiter.h"

namespace wukd::client {

// A limiter letting `bytesPerSecond` through; null for 0 (no limit).
std::shared_ptr<base::RateLimiter> NewUploadRateLimiter(int64_t bytesPerSecond);

}  // namespace wukd::client
