#include "pkg/manager/transfer_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace wukd::manager {
namespace {

// Polls until f() holds (the waiters run on their own threads).
template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(TransferSlots, WaitersGoInTheOrderTheyCame) {
  TransferSlots slots(2);
  auto bg = base::Context::Background();
  std::mutex mu;
  std::vector<int> order;
  auto taken = [&] {
    std::lock_guard lock(mu);
    return order.size();
  };
  // The first two hold their slots until told; the one left free after the
  // first lets go takes the waiters one at a time.
  std::promise<void> releaseFirst, releaseSecond;
  std::shared_future<void> released[] = {releaseFirst.get_future().share(),
                                         releaseSecond.get_future().share()};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      auto slot = slots.Acquire(bg);
      ASSERT_TRUE(slot);
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      if (i < 2) released[i].wait();
    });
    // The next one asks only once this one holds its slot or is in line.
    if (i < 2) {
      ASSERT_TRUE(eventually([&] { return taken() == size_t(i) + 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return slots.Waiting() == i - 1; }));
    }
  }
  EXPECT_EQ(slots.InUse(), 2);
  EXPECT_EQ(slots.Waiting(), 4);
  releaseFirst.set_value();
  ASSERT_TRUE(eventually([&] { return taken() == 6; }));
  EXPECT_TRUE(eventually([&] { return slots.InUse() == 1; }));
  releaseSecond.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(slots.InUse(), 0);
}

TEST(TransferSlots, CancelledWaitEndsAtOnceAndKeepsTheLineMoving) {
  TransferSlots slots(1);
  auto bg = base::Context::Background();
  auto held = slots.Acquire(bg);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return bool(slots.Acquire(c)); });
  ASSERT_TRUE(eventually([&] { return slots.Waiting() == 1; }));
  auto later = std::async(std::launch::async, [&] { return bool(slots.Acquire(bg)); });
  ASSERT_TRUE(eventually([&] { return slots.Waiting() == 2; }));
  cancel();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(slots.Waiting(), 1);
  { auto gone = std::move(held); }  // released: the one behind the cancelled wait goes
  EXPECT_TRUE(later.get());
  EXPECT_EQ(slots.InUse(), 0);
  // A cancelled scope gets no slot even when one is free.
  EXPECT_FALSE(slots.Acquire(ctx));
  EXPECT_EQ(TransferSlots(0).capacity(), 1);
}

}  // namespace
}  // namespace wukd::manager
