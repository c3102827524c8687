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

TEST(ContextTest, WaitForTimesOut) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->WaitFor(std::chrono::milliseconds(1)));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace base
