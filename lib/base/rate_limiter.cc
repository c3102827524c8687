/*
 * Keeps a token count that callers draw down and elapsed time refills. Reserve does the accounting
 * under the lock, and Wait sleeps after the lock is released, so a waiting sender does not block
 * the others.
 */
#include "lib/base/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace base {

// The initializers rely on the members' declaration order: capacity_ reads rate_, and last_ calls
// now_ after the parameter has been moved from.
RateLimiter::RateLimiter(int64_t bytes_per_second, NowFunc now)
    : rate_(std::max<int64_t>(bytes_per_second, 1)),
      capacity_(std::max<int64_t>(rate_ / 20, 1)),
      now_(std::move(now)),
      tokens_(static_cast<double>(capacity_)),
      last_(now_()) {}

RateLimiter::Clock::duration RateLimiter::Reserve(int64_t n) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ =
        std::min(static_cast<double>(capacity_), tokens_ + elapsed * static_cast<double>(rate_));
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Clock::duration::zero();
  // At 1000 bytes a second a debt of 50 gives 50 ms, rounded up so the wait is never too short.
  return std::chrono::ceil<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
}

Status RateLimiter::Wait(int64_t n, const Context::Ptr& ctx) {
  const Clock::duration wait = Reserve(n);
  if (ctx) {
    if (auto err = ctx->Err()) return Fail(*err);
    if (wait > Clock::duration::zero() &&
        ctx->WaitFor(std::chrono::ceil<std::chrono::milliseconds>(wait))) {
      return Fail(*ctx->Err());
    }
    return {};
  }
  if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
  return {};
}

}  // namespace base
