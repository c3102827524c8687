/*
 * Pins down what wrapping keeps and drops, and how status codes are named at both ends of the
 * table and just past it.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, WrapPrefixesContextAndDropsStatusCode) {
  Error status = Error::Status(Code::kPermissionDenied, "denied");
  EXPECT_EQ(status.code(), Code::kPermissionDenied);
  // Each wrap goes in front, so the outermost context is read first.
  Error wrapped = status.Wrap("get platform failed").Wrap("Upload file failed");
  EXPECT_EQ(wrapped.text(), "Upload file failed: get platform failed: denied");
  EXPECT_FALSE(wrapped.code().has_value());
}

TEST(ErrorTest, ContextKindSurvivesWrapping) {
  Error e = Error::DeadlineExceeded().Wrap("call");
  EXPECT_EQ(e.text(), "call: context deadline exceeded");
  EXPECT_EQ(e.context_kind(), ContextKind::kDeadlineExceeded);
  EXPECT_EQ(Error("x").Wrap("y").context_kind(), ContextKind::kNone);
}

TEST(ErrorTest, CodeNames) {
  EXPECT_EQ(CodeName(Code::kOk), "OK");
  EXPECT_EQ(CodeName(Code::kDeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(CodeName(Code::kUnauthenticated), "Unauthenticated");
  // 17 is the first number without a name; the cast is well defined because Code has int as its
  // fixed underlying type.
  EXPECT_EQ(CodeName(static_cast<Code>(17)), "Code(17)");
}

}  // namespace
}  // namespace base
