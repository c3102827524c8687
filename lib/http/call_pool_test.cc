#include "lib/http/call_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace http {
namespace {

// Submits `n` tasks that each wait until all `n` have started: they finish
// only when every task got a thread of its own at once.
bool AllRunTogether(CallPool& pool, int n) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  for (int i = 0; i < n; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == n; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == n; });
  return started == n && finished == n;
}

// Right after a round a thread is still looking for work; a while later all
// of them sleep. In both cases a blocked task must not hold back another.
TEST(CallPoolTest, EveryTaskStartsAtOnce) {
  CallPool pool;
  for (int round = 0; round < 20; ++round) {
    int n = 1 + round % 5;
    ASSERT_TRUE(AllRunTogether(pool, n)) << "round " << round << " with " << n << " tasks";
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(CallPoolTest, ThrowingTaskLeavesThePoolWorking) {
  CallPool pool;
  pool.Submit([] { throw 1; });
  EXPECT_TRUE(AllRunTogether(pool, 3));
}

}  // namespace
}  // namespace http
