/*
 * Checks which error CallContext::Err reports as a scope is attached, then cancelled, and when a
 * deadline has passed too.
 */
#include "lib/rpc/call.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(CallContextTest, ErrReportsTheDeadlineThenTheServersScope) {
  auto [scope, cancel] = base::Context::WithCancel(base::Context::Background());
  CallContext call("/x.Y/Z", std::nullopt, {}, "");
  EXPECT_FALSE(call.Err());
  call.set_scope(scope);
  EXPECT_FALSE(call.Err());
  cancel();
  ASSERT_TRUE(call.Err());
  EXPECT_EQ(call.Err()->text(), base::Error::Canceled().text());

  // Both causes hold here, as `scope` is already cancelled, so this pins the deadline's
  // precedence.
  CallContext late("/x.Y/Z", CallContext::Clock::now() - std::chrono::seconds(1), {}, "");
  late.set_scope(scope);
  ASSERT_TRUE(late.Err());
  EXPECT_EQ(late.Err()->text(), base::Error::DeadlineExceeded().text());
}

}  // namespace
}  // namespace rpc
