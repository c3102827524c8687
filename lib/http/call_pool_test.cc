#include "lib/http/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace http {
namespace {

using namespace std::chrono_literals;

bool Submit(CallPool& pool, std::size_t lane, std::function<void()> task) {
  return pool.Submit(lane, task);
}

// Submits `n` tasks that each wait until all `n` have started: they finish
// only when every task got a thread of its own at once.
bool AllRunTogether(CallPool& pool, int n) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  for (int i = 0; i < n; ++i) {
    bool queued = Submit(pool, 0, [&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return started == n; });
      ++finished;
      cv.notify_all();
    });
    if (!queued) return false;
  }
  std::unique_lock lock(mu);
  cv.wait_for(lock, 20s, [&] { return finished == n; });
  return started == n && finished == n;
}

// Tasks that block until released, counting how many run and how many began.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++done_;
      cv_.notify_all();
    };
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int done_ = 0;
  bool open_ = false;
};

// Right after a round a thread is still looking for work; a while later all
// of them sleep. In both cases a blocked task must not hold back another.
TEST(CallPoolTest, EveryTaskStartsAtOnce) {
  CallPool pool;
  for (int round = 0; round < 20; ++round) {
    int n = 1 + round % 5;
    ASSERT_TRUE(AllRunTogether(pool, n)) << "round " << round << " with " << n << " tasks";
    if (round % 2 == 1) std::this_thread::sleep_for(2ms);
  }
}

TEST(CallPoolTest, ThrowingTaskLeavesThePoolWorking) {
  CallPool pool;
  ASSERT_TRUE(Submit(pool, 0, [] { throw 1; }));
  EXPECT_TRUE(AllRunTogether(pool, 3));
}

// Two threads at most, three tasks waiting: the sixth task is refused and
// handed back untouched; once the threads are free everything queued runs
// and the lane takes tasks again.
TEST(CallPoolTest, LaneQueuesBehindItsCapAndRefusesBeyondTheQueue) {
  CallPool pool({{.max_threads = 2, .max_queued = 3}});
  Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Submit(pool, 0, gate.Task()));
  ASSERT_TRUE(gate.WaitRunning(2));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Submit(pool, 0, gate.Task())) << i;
  std::function<void()> refused = gate.Task();
  EXPECT_FALSE(pool.Submit(0, refused));
  EXPECT_TRUE(refused) << "a refused task is handed back";
  EXPECT_EQ(pool.threads(0), 2u);
  EXPECT_EQ(gate.running(), 2);

  gate.Open();
  ASSERT_TRUE(gate.WaitDone(5));
  EXPECT_EQ(pool.threads(0), 2u);
  std::promise<void> ran;
  ASSERT_TRUE(Submit(pool, 0, [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(CallPoolTest, AFullLaneDoesNotHoldUpAnother) {
  CallPool pool({{.max_threads = 1, .max_queued = 0}, {.max_threads = 1, .max_queued = 0}});
  Gate gate;
  ASSERT_TRUE(Submit(pool, 0, gate.Task()));
  ASSERT_TRUE(gate.WaitRunning(1));
  EXPECT_FALSE(Submit(pool, 0, [] {}));
  std::promise<void> ran;
  // Lanes past the last one go to the last one.
  ASSERT_TRUE(Submit(pool, 7, [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  gate.Open();
}

// Stop waits for the running task, destroys the queued ones without running
// them, and leaves no thread behind; the pool refuses work after it.
TEST(CallPoolTest, StopDropsQueuedTasksAndJoinsTheThreads) {
  CallPool pool({{.max_threads = 1, .max_queued = 4}});
  Gate gate;
  ASSERT_TRUE(Submit(pool, 0, gate.Task()));
  ASSERT_TRUE(gate.WaitRunning(1));
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Submit(pool, 0, [token, &ran] { ++ran; }));
  }
  std::weak_ptr<int> watch = token;
  token.reset();
  EXPECT_FALSE(watch.expired());

  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "Stop waits for the handler";
  gate.Open();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(watch.expired()) << "queued tasks are destroyed";
  EXPECT_EQ(pool.threads(0), 0u);
  EXPECT_FALSE(Submit(pool, 0, [] {}));
}

}  // namespace
}  // namespace http
