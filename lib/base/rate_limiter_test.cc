#include "lib/base/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A clock that moves only when told to.
struct FakeClock {
  Clock::time_point now{Clock::time_point{} + 1h};
  RateLimiter::NowFunc Func() {
    return [this] { return now; };
  }
};

struct Step {
  Clock::duration advance;  // before the reservation
  int64_t bytes;
  Clock::duration wait;  // what Reserve answers
};

struct Case {
  const char* name;
  int64_t rate;
  int64_t max_grant;
  std::vector<Step> steps;
};

TEST(RateLimiterTest, ReservationsQueueBehindTheDebt) {
  const Case cases[] = {
      {"full bucket, then debt that later callers queue behind",
       1000,
       50,
       {{0ms, 50, 0ms}, {0ms, 50, 50ms}, {0ms, 10, 60ms}, {50ms, 10, 20ms}}},
      {"idle time refills at most one grant",
       1000,
       50,
       {{0ms, 50, 0ms}, {10s, 50, 0ms}, {0ms, 1, 1ms}}},
      {"partial refill", 1000, 50, {{0ms, 50, 0ms}, {20ms, 30, 10ms}}},
      {"a rate below twenty bytes a second still grants one byte",
       10,
       1,
       {{0ms, 1, 0ms}, {0ms, 1, 100ms}, {0ms, 3, 400ms}}},
      {"20 MiB/s: 64 KiB after an empty bucket",
       20 << 20,
       (20 << 20) / 20,
       {{0ms, (20 << 20) / 20, 0ms}, {0ms, 64 << 10, 3125us}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimiter limiter(c.rate, clock.Func());
    EXPECT_EQ(limiter.MaxGrant(), c.max_grant);
    for (const Step& s : c.steps) {
      clock.now += s.advance;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(limiter.Reserve(s.bytes)),
                std::chrono::duration_cast<std::chrono::microseconds>(s.wait));
    }
  }
}

// Four senders taking turns, each sleeping (on the fake clock) until its
// grant is paid: 256 MiB at 20 MiB/s end after 12.8 s less the first
// bucketful, however the grants interleave.
TEST(RateLimiterTest, SharedSendersKeepTheRate) {
  FakeClock clock;
  const int64_t rate = 20 << 20;
  RateLimiter limiter(rate, clock.Func());
  const int64_t total = int64_t{256} << 20;
  const int64_t grant = 64 << 10;
  std::vector<Clock::time_point> ready(4, clock.now);
  int64_t sent = 0;
  for (int turn = 0; sent < total; ++turn) {
    // The sender whose previous grant is paid first asks next.
    auto next = std::min_element(ready.begin(), ready.end());
    clock.now = std::max(clock.now, *next);
    *next = clock.now + limiter.Reserve(grant);
    sent += grant;
  }
  const Clock::time_point end = *std::max_element(ready.begin(), ready.end());
  const double seconds = std::chrono::duration<double>(end - (Clock::time_point{} + 1h)).count();
  EXPECT_NEAR(seconds, static_cast<double>(total - limiter.MaxGrant()) / rate, 1e-3);
}

TEST(RateLimiterTest, CancelEndsTheWaitWithTheScopesError) {
  RateLimiter limiter(1);  // one byte a second: the second byte waits a second
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(limiter.Wait(1, ctx).has_value());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // 3600 bytes at one a second: an hour, unless the cancel ends it.
  Status st = limiter.Wait(3600, ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().context_kind(), ContextKind::kCanceled);
  // A cancelled scope sends nothing more, even when the bucket holds it.
  RateLimiter fast(1 << 30);
  EXPECT_FALSE(fast.Wait(1, ctx).has_value());
  EXPECT_TRUE(fast.Wait(1, nullptr).has_value());
}

}  // namespace
}  // namespace base
