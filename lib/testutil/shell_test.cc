/*
 * Runs real shell commands to check captured output, exit status and quoting.
 */
#include "lib/testutil/shell.h"

#include <gtest/gtest.h>

namespace testutil {
namespace {

TEST(ShellTest, OutputAndStatus) {
  // The text sent to standard error must not show up in output.
  auto ok = RunShell("printf 'a\\nb'; printf err >&2");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.output, "a\nb");
  auto failed = RunShell("echo x; exit 3");
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.output, "x\n");
}

TEST(ShellTest, QuotedWordsArriveWhole) {
  // Covers spaces, quotes, expansions, a backslash and the empty word.
  for (std::string_view word : {"plain", "two words", "it's", "'", "$HOME `id` \"q\" \\", ""}) {
    EXPECT_EQ(RunShell("printf %s " + ShellQuote(word)).output, word);
  }
}

}  // namespace
}  // namespace testutil
