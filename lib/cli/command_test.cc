#include "lib/cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  wukd [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for wukd\n";

struct Outcome {
  bool ran = false;
  std::vector<std::string> args;
  std::string out, err;
  base::Status status;
};

Outcome Invoke(const Command& cmd, const std::vector<std::string>& args) {
  Outcome o;
  std::ostringstream out, err;
  Command c = cmd;
  c.SetRun([&o](const base::Context::Ptr&, const std::vector<std::string>& a) {
    o.ran = true;
    o.args = a;
    return base::Status{};
  });
  o.status = c.Execute(base::Context::Background(), args, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(Command, UsageText) { EXPECT_EQ(Command("wukd").UsageString(), kUsage); }

TEST(Command, UsageAlignsOptionsSortedByName) {
  Command c("tool");
  c.BoolFlag("verbose", 'v', "say more");
  c.BoolFlag("all", 0, "everything");
  EXPECT_EQ(c.UsageString(),
            "Usage:\n  tool [flags]\n\nFlags:\n"
            "      --all       everything\n"
            "  -h, --help      help for tool\n"
            "  -v, --verbose   say more\n");
}

struct RunCase {
  std::vector<std::string> args;
  std::vector<std::string> positional;
};

TEST(Command, RunsWithPositionalWords) {
  const RunCase cases[] = {
      {{}, {}},
      {{"help"}, {"help"}},
      {{"version"}, {"version"}},
      {{"completion", "bash"}, {"completion", "bash"}},
      {{"some", "words"}, {"some", "words"}},
      {{"--", "--help"}, {"--help"}},
      {{"a", "--", "-h", "--verbose", "--"}, {"a", "-h", "--verbose", "--"}},
      {{"-"}, {"-"}},
      {{""}, {""}},
      {{"--help=false"}, {}},
      {{"-h=false", "x"}, {"x"}},
      {{"--help", "--help=0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = Invoke(Command("wukd"), c.args);
    ASSERT_TRUE(o.status.has_value()) << o.status.error().text();
    EXPECT_TRUE(o.ran);
    EXPECT_EQ(o.args, c.positional);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Command, HelpAnywherePrintsUsageWithoutRunning) {
  const std::vector<std::string> cases[] = {
      {"--help"}, {"-h"},  {"words", "--help"},    {"a", "-h", "b"},    {"--help=true"},
      {"-h=1"},   {"-hh"}, {"--help=false", "-h"}, {"--help", "false"},  // a boolean takes no
                                                                         // separate value word
                                                                         // {"-", "--help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto o = Invoke(Command("wukd"), args);
    ASSERT_TRUE(o.status.has_value()) << o.status.error().text();
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.out, kUsage);
    EXPECT_EQ(o.err, "");
  }
}

struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(Command, BadOptionsFailBeforeHelp) {
  const BadCase cases[] = {
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"--verbose=1"}, "unknown flag: --verbose"},
      {{"--help", "--verbose"}, "unknown flag: --verbose"},
      {{"--verbose", "--help"}, "unknown flag: --verbose"},
      {{"--Help"}, "unknown flag: --Help"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"-xh"}, "unknown shorthand flag: 'x' in -xh"},
      {{"-H"}, "unknown shorthand flag: 'H' in -H"},
      {{"-="}, "unknown shorthand flag: '=' in -="},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--help=maybe"}, "invalid argument \"maybe\" for \"-h, --help\" flag: not a boolean"},
      {{"-h=yes"}, "invalid argument \"yes\" for \"-h, --help\" flag: not a boolean"},
      {{"--help="}, "invalid argument \"\" for \"-h, --help\" flag: not a boolean"},
      // Parsing stops at the first error: the later one is never seen.
      {{"-y", "--verbose"}, "unknown shorthand flag: 'y' in -y"},
      {{"words", "--verbose", "--", "-x"}, "unknown flag: --verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = Invoke(Command("wukd"), c.args);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().text(), c.message);
    EXPECT_FALSE(o.ran);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + kUsage + "\n");
  }
}

TEST(Command, RunErrorIsReturnedUnprinted) {
  Command c("wukd");
  c.SetRun([](const base::Context::Ptr&, const std::vector<std::string>&) -> base::Status {
    return base::Fail("boom");
  });
  std::ostringstream out, err;
  auto st = c.Execute(base::Context::Background(), {}, out, err);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "boom");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(Command, RunReceivesTheContext) {
  Command c("wukd");
  auto ctx = base::Context::Background();
  base::Context::Ptr seen;
  c.SetRun([&](const base::Context::Ptr& got, const std::vector<std::string>&) {
    seen = got;
    return base::Status{};
  });
  std::ostringstream out, err;
  ASSERT_TRUE(c.Execute(ctx, {}, out, err).has_value());
  EXPECT_EQ(seen, ctx);
}

TEST(Command, DefinedFlagsParse) {
  Command c("tool");
  c.BoolFlag("verbose", 'v', "say more");
  c.BoolFlag("dry-run", 'n', "change nothing");
  auto p = c.Parse({"-vn", "file", "--verbose=false"});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_FALSE(p->Flag("verbose"));
  EXPECT_TRUE(p->Flag("dry-run"));
  EXPECT_FALSE(p->Flag("help"));
  EXPECT_EQ(p->args, std::vector<std::string>{"file"});

  auto q = c.Parse({"-nv=F", "-x"});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), "unknown shorthand flag: 'x' in -x");
}

}  // namespace
}  // namespace cli
