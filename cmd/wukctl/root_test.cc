#include "cmd/wukctl/root.h"

#include <gtest/gtest.h>

namespace wukctl {
namespace {

TEST(RootCommandTest, ParseErrorsInWukctlsWords) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    std::string usage_of;  // whose usage goes with it
  } cases[] = {
      {{}, "no command given", "wukctl [--address"},
      {{"frobnicate"}, "unknown command frobnicate", "wukctl [--address"},
      {{"version", "--bogus"}, "unknown option --bogus", "wukctl version"},
      {{"version", "-x"}, "unknown option -x", "wukctl version"},
      {{"version", "-hx"}, "unknown option -x in -hx", "wukctl version"},
      {{"version", "---x"}, "unknown option ---x", "wukctl version"},
      {{"upload", "f", "--to"}, "option --to needs a value", "wukctl upload"},
      {{"--address"}, "option --address needs a value", "wukctl [--address"},
      {{"ls", "--json=maybe"}, "option --json takes true or false, not \"maybe\"", "wukctl ls"},
      {{"watch", "--interval=1s"},
       "option --interval takes a whole number, not \"1s\"",
       "wukctl watch"},
      {{"progress", "--record", "r"}, "unknown option --record", "wukctl progress"},
  };
  cli::Command root = NewRootCommand();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = root.Resolve(c.args);
    ASSERT_FALSE(inv.has_value());
    EXPECT_EQ(ParseErrorText(inv.error()), c.text);
    EXPECT_TRUE(inv.error().usage.starts_with("Usage: " + c.usage_of)) << inv.error().usage;
  }
}

TEST(RootCommandTest, CommonOptionsOnEveryCommand) {
  cli::Command root = NewRootCommand();
  for (const auto& sub : root.subcommands()) {
    SCOPED_TRACE(sub.name());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {sub.name(), "--json", "--address", "tcp://h:1"},
             {"--json", "--address=tcp://h:1", sub.name()},
             {"--address", "tcp://h:1", sub.name(), "--json=true"}}) {
      auto inv = root.Resolve(args);
      ASSERT_TRUE(inv.has_value()) << inv.error().text;
      EXPECT_EQ(inv->command->name(), sub.name());
      EXPECT_TRUE(inv->parsed.Flag("json"));
      EXPECT_EQ(inv->parsed.Value("address"), "tcp://h:1");
    }
  }
  EXPECT_EQ(root.subcommands().size(), 7u);
}

}  // namespace
}  // namespace wukctl
