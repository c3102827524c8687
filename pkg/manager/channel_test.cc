/*
 * Drives a channel from real threads: a send that blocks until its value is taken, values spread
 * over several senders and receivers, and waits that end early through cancellation or Close.
 * Where a call has to be blocked first, the test sleeps briefly before the event that releases it.
 * The threads are then joined, so a lost wake-up shows as a hang rather than a failed expectation.
 */
#include "pkg/manager/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace wukd::manager {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendCompletesOnlyWhenTaken) {
  auto ctx = base::Context::Background();
  Channel<int> ch(ctx);
  std::atomic<bool> sent = false;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // nobody took it yet
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, EveryValueReachesExactlyOneReceiver) {
  auto ctx = base::Context::Background();
  Channel<int> ch(ctx);
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> senders, receivers;
  std::mutex mu;
  std::vector<int> got;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.Send(s * kEach + i));
    });
  }
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        std::lock_guard lock(mu);
        got.push_back(*v);
      }
    });
  }
  for (auto& t : senders) t.join();
  // The receivers leave their loops only when Recv returns nullopt, which Close brings about. It
  // must follow the senders' joins, because a Send that meets a closed channel returns false.
  ch.Close();
  for (auto& t : receivers) t.join();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), size_t{kSenders * kEach});
  // Sender s offers s * 500 to s * 500 + 499, so together they cover 0 to 1999 once. After
  // sorting, a lost or doubled value would shift an index.
  for (int i = 0; i < kSenders * kEach; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, CancellationWakesSendersAndReceivers) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Channel<int> idle(ctx), busy(ctx);
  std::thread receiver([&] { EXPECT_EQ(idle.Recv(), std::nullopt); });
  std::thread sender([&] { EXPECT_FALSE(busy.Send(1)); });
  std::thread second_sender([&] { EXPECT_FALSE(busy.Send(2)); });  // waits for the slot
  std::this_thread::sleep_for(50ms);
  cancel();
  receiver.join();
  sender.join();
  second_sender.join();
  // Cancellation is lasting: calls made afterwards return at once as well.
  EXPECT_FALSE(busy.Send(3));
  EXPECT_EQ(busy.Recv(), std::nullopt);
}

TEST(Channel, CancellingTheParentReachesTheChannel) {
  auto [parent, cancel] = base::Context::WithCancel(base::Context::Background());
  auto [child, unused] = base::Context::WithCancel(parent);
  Channel<int> ch(child);
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  cancel();
  receiver.join();
}

TEST(Channel, CloseEndsReceiversAndRefusesSenders) {
  auto ctx = base::Context::Background();
  Channel<int> ch(ctx);
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_FALSE(ch.Send(1));
}

}  // namespace
}  // namespace wukd::manager
