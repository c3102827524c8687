// A token bucket shared by several senders: it lets `rate` bytes a second
// through in total, in small grants, so that the flow stays smooth and every
// sender moves bytes regularly even when many share a low rate.
//
//   auto limiter = std::make_shared<base::RateLimiter>(20 << 20);  // 20 MiB/s
//   int64_t n = std::min(want, limiter->MaxGrant());
//   if (auto st = limiter->Wait(n, ctx); !st) return st;  // cancelled
//   send(n);
//
// The bucket holds at most MaxGrant() bytes (a twentieth of a second's worth,
// at least 1) and starts full. A grant is taken at once, even when the bucket
// does not hold it: the bucket goes into debt and the caller waits until the
// debt is paid back at the rate. Later callers queue behind that debt, so
// senders are served in the order they asked, and the long-run rate never
// exceeds `rate` whatever the number of senders. A cancelled wait does not
// give its grant back (at most one grant per cancelled sender is lost to the
// others).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace base {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // `bytes_per_second` must be above 0. `now` is the clock the bucket refills
  // by (tests pass a fake one).
  explicit RateLimiter(int64_t bytes_per_second, NowFunc now = Clock::now);

  int64_t rate() const { return rate_; }
  // The largest grant worth asking for at once; larger ones make bursts.
  int64_t MaxGrant() const { return capacity_; }

  // Takes `n` bytes from the bucket and returns how long the caller must wait
  // before sending them (zero when the bucket held them).
  Clock::duration Reserve(int64_t n);

  // Reserve, then sleep for the wait. Fails with the scope's error as soon as
  // `ctx` is cancelled (null: nothing cancels the wait).
  Status Wait(int64_t n, const Context::Ptr& ctx);

 private:
  const int64_t rate_;
  const int64_t capacity_;
  const NowFunc now_;
  std::mutex mu_;
  double tokens_;           // bytes in the bucket as of last_; negative: debt; guarded by mu_
  Clock::time_point last_;  // guarded by mu_
};

}  // namespace base
