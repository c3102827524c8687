#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(ContextTest, CancelWakesWaitersAndChildren) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = Context::WithCancel(root);
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_FALSE(child->Done());
  std::thread waiter([c = child] { c->Wait(); });
  bool called = false;
  child->OnCancel([&] { called = true; });
  cancel_parent();
  waiter.join();
  EXPECT_TRUE(called);
  ASSERT_TRUE(child->Err().has_value());
  EXPECT_EQ(child->Err()->text(), "context canceled");
  EXPECT_EQ(child->Err()->context_kind(), ContextKind::kCanceled);
  EXPECT_FALSE(root->Done());
  cancel_child();  // a second cancel is harmless
}

TEST(ContextTest, ForgottenCallbacksAndEndedChildrenLeaveNothingBehind) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  int ran = 0;
  // Work that ends before the scope takes its callback back.
  for (int i = 0; i < 1000; ++i) root->Forget(root->OnCancel([&] { ++ran; }));
  // Child scopes of finished work (one per request) go with their owner.
  for (int i = 0; i < 1000; ++i) auto [child, cancel_child] = Context::WithCancel(root);
  EXPECT_EQ(root->PendingCallbacks(), 0u);

  auto kept = root->OnCancel([&] { ++ran; });
  auto [child, cancel_child] = Context::WithCancel(root);
  EXPECT_EQ(root->PendingCallbacks(), 2u);
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(child->Done());
  root->Forget(kept);  // after it ran: nothing happens
  // A callback registered after cancellation runs at once.
  root->OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, WaitForTimesOut) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->WaitFor(std::chrono::milliseconds(1)));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace base
