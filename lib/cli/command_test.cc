/*
 * Feeds word lists to small command trees and compares results, printed text and errors with exact
 * expectations. The tests of a lone command mostly go through Invoke, which puts in a recording
 * run step and captures both output streams. The tests of command trees mostly call Resolve, which
 * finds the command and its option values, and then Execute on the same words, to show that what
 * is printed matches what was resolved. Commands and streams are local to a test, so tests do not
 * depend on each other's order.
 */
#include "lib/cli/command.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace cli {
namespace {

// The usage text of a command for which no option was defined; help is there without being asked
// for. It is compared byte for byte, so the three spaces before the description and the final line
// break count. The expected outputs for help and for parse errors are built from it too.
constexpr char kUsage[] =
    "Usage:\n"
    "  wukd [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for wukd\n";

// What one Execute call left behind. ran stays false when the run step was not reached, which is
// how the tests tell a help request or a parse error from a real run; args is filled only when ran
// is true.
struct Outcome {
  bool ran = false;
  std::vector<std::string> args;
  std::string out, err;
  base::Status status;
};

// Runs a copy of the command, because setting the run step changes it and the caller's is const. A
// footer set beforehand comes along in the copy, which the footer test relies on when it invokes
// one command twice. A run step the command already had is replaced.
Outcome Invoke(const Command& cmd, const std::vector<std::string>& args) {
  Outcome o;
  std::ostringstream out, err;
  Command c = cmd;
  // The lambda holds a reference to o, which is sound because c is destroyed in this function and
  // its run step is called only inside Execute.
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

// The options are defined as verbose, then all, yet come out as all, help, verbose, so the
// built-in help is sorted among the others. An option without a letter is indented by six spaces,
// the width of "  -v, ", which keeps the long names in one column. The descriptions start three
// spaces after the longest name.
TEST(Command, UsageAlignsOptionsSortedByName) {
  Command c("tool");
  c.BoolFlag("verbose", 'v', "say more");
  // A letter of 0 gives the option a long name only.
  c.BoolFlag("all", 0, "everything");
  EXPECT_EQ(c.UsageString(),
            "Usage:\n  tool [flags]\n\nFlags:\n"
            "      --all       everything\n"
            "  -h, --help      help for tool\n"
            "  -v, --verbose   say more\n");
}

// positional lists the words the run step must receive, in order, after options and the first "--"
// have been taken out.
struct RunCase {
  std::vector<std::string> args;
  std::vector<std::string> positional;
};

// Without subcommands no word is special, so "help" and "version" reach the run step as plain
// arguments. Only the first "--" is dropped: "a -- -h --verbose --" yields a, -h, --verbose and a
// second "--". A lone "-" and an empty word are arguments as well. In the last case the later
// "--help=0" overrides the earlier "--help", so the command runs.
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
    // Adds the word list to a failure message, since the checks below have the same source line
    // for every case.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = Invoke(Command("wukd"), c.args);
    ASSERT_TRUE(o.status.has_value()) << o.status.error().text();
    EXPECT_TRUE(o.ran);
    EXPECT_EQ(o.args, c.positional);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

// Help succeeds and goes to out, leaving err empty. The last setting of a switch decides, so
// "--help=false -h" still asks for help. In "--help false" the second word is a positional
// argument and does not switch help off.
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

// The footer follows a help request's usage text; a parse error's usage
// stays without it.
TEST(Command, HelpFooterFollowsTheUsageOfHelpOnly) {
  Command cmd("wukd");
  cmd.SetHelpFooter("Environment:\n  WUKD_ADDRESS   where it listens\n");
  auto help = Invoke(cmd, {"--help"});
  ASSERT_TRUE(help.status.has_value());
  // One blank line separates the footer from the usage text.
  EXPECT_EQ(help.out, std::string(kUsage) + "\nEnvironment:\n  WUKD_ADDRESS   where it listens\n");
  auto bad = Invoke(cmd, {"--verbose"});
  ASSERT_FALSE(bad.status.has_value());
  // After an error the usage text is followed by one more line break, which help output does not
  // have.
  EXPECT_EQ(bad.err, std::string("Error: unknown flag: --verbose\n") + kUsage + "\n");
}

// message is expected twice: as the text of the returned status and, after "Error: ", as the first
// line on err.
struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

// A bad option wins whether it stands before or after "--help". In a group of letters the error
// names the first unknown letter and then repeats the whole word: "-hx" accepts h and stops at x.
// The letter is quoted and escaped, the word is printed raw, hence '\x01' followed by the bare
// byte. Names are case-sensitive, so "--Help" is unknown. A bad value is reported under both
// spellings, "-h, --help", whichever one was typed.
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

// An error of the run step comes back in the status alone. Execute prints neither its message nor
// the usage, unlike for a parse error, so showing it is up to the caller.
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

// The run step must get the very context passed to Execute, hence the comparison of the two
// pointers.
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

// Parse yields the option values without any run step being set. "-vn" turns on both switches, and
// "--verbose=false" after the positional word turns one off again, so options are still read after
// an argument. The built-in help can be queried like a defined switch and is false when not given.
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

  // In a group the text after "=" belongs to the last letter: n is turned on and v is set to F,
  // meaning false. That word is accepted, so the error reported is the one for "-x".
  auto q = c.Parse({"-nv=F", "-x"});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), "unknown shorthand flag: 'x' in -x");
}

// A small tool with a persistent text option, a switch, and two subcommands,
// one of them with a subcommand of its own.
Command Tool() {
  Command root("tool");
  // The last argument is the default, which is both the value when the option is not given and
  // part of the usage text.
  root.StringFlag("address", 'a', "where the server is", "tcp://127.0.0.1:80");
  // Names an option defined just before. A persistent option is also accepted after the name of a
  // subcommand, and is listed there under "Global Flags".
  root.MakePersistent("address");
  root.BoolFlag("json", 0, "print JSON");
  root.MakePersistent("json");
  root.BoolFlag("verbose", 'v', "say more");  // the root's own
  Command get("get");
  get.SetShort("fetch things");
  get.StringFlag("to", 't', "where it goes");
  get.IntFlag("retries", 'r', "how often to try", 3);
  get.BoolFlag("force", 'f', "never ask");
  // The command is moved into its parent, so its options and description have to be complete by
  // now; the local variable must not be used afterwards.
  root.AddCommand(std::move(get));
  Command remote("remote");
  remote.SetShort("manage remotes");
  Command add("add");
  add.StringFlag("name", 0, "its name");
  // The tree is built from the leaves up: add goes into remote before remote itself is moved into
  // the root.
  remote.AddCommand(std::move(add));
  root.AddCommand(std::move(remote));
  return root;
}

// What Resolve must find for a word list. values is a sample, but given is compared as a whole and
// holds the long names of the options that appeared, even if the word set a switch to false, as
// "--json=false" does.
struct ResolveCase {
  std::vector<std::string> args;
  std::string path;  // of the command found
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // only those checked
  std::set<std::string> given;
};

TEST(Subcommands, FindTheCommandAndItsOptions) {
  const ResolveCase cases[] = {
      {{"get"},
       "tool get",
       {},
       {{"address", "tcp://127.0.0.1:80"}, {"retries", "3"}, {"to", ""}},
       {}},
      {{"get", "x", "y"}, "tool get", {"x", "y"}, {}, {}},
      // Options of the command and persistent ones, before or after its name.
      {{"--address", "tcp://h:1", "get", "x"},
       "tool get",
       {"x"},
       {{"address", "tcp://h:1"}},
       {"address"}},
      {{"-a", "tcp://h:1", "get"}, "tool get", {}, {{"address", "tcp://h:1"}}, {"address"}},
      {{"-atcp://h:1", "get"}, "tool get", {}, {{"address", "tcp://h:1"}}, {"address"}},
      {{"--json", "get", "--json=false"}, "tool get", {}, {}, {"json"}},
      {{"get", "x", "--address=tcp://h:2"},
       "tool get",
       {"x"},
       {{"address", "tcp://h:2"}},
       {"address"}},
      // A value that looks like a command name is a value.
      {{"--address", "get", "get"}, "tool get", {}, {{"address", "get"}}, {"address"}},
      {{"get", "--to", "remote"}, "tool get", {}, {{"to", "remote"}}, {"to"}},
      {{"get", "get"}, "tool get", {"get"}, {}, {}},
      // Values: after "=", in the next word, glued to a letter or its group.
      {{"get", "--to", "X"}, "tool get", {}, {{"to", "X"}}, {"to"}},
      {{"get", "--to=X=Y"}, "tool get", {}, {{"to", "X=Y"}}, {"to"}},
      {{"get", "--to="}, "tool get", {}, {{"to", ""}}, {"to"}},
      {{"get", "--to", "-x"}, "tool get", {}, {{"to", "-x"}}, {"to"}},
      {{"get", "--to", "--"}, "tool get", {}, {{"to", "--"}}, {"to"}},
      {{"get", "-t", "X"}, "tool get", {}, {{"to", "X"}}, {"to"}},
      {{"get", "-tX"}, "tool get", {}, {{"to", "X"}}, {"to"}},
      {{"get", "-t=X"}, "tool get", {}, {{"to", "X"}}, {"to"}},
      {{"get", "-ftX"}, "tool get", {}, {{"to", "X"}}, {"to", "force"}},
      {{"get", "-ft", "X", "Y"}, "tool get", {"Y"}, {{"to", "X"}}, {"to", "force"}},
      {{"get", "--to=1", "--to=2"}, "tool get", {}, {{"to", "2"}}, {"to"}},
      {{"get", "--retries=-5"}, "tool get", {}, {{"retries", "-5"}}, {"retries"}},
      {{"get", "-r", "+7"}, "tool get", {}, {{"retries", "+7"}}, {"retries"}},
      {{"get", "--", "--to", "x"}, "tool get", {"--to", "x"}, {{"to", ""}}, {}},
      // Two levels; persistent options reach the grandchild.
      {{"remote", "add", "--name", "n", "-a", "tcp://h:3"},
       "tool remote add",
       {},
       {{"name", "n"}, {"address", "tcp://h:3"}},
       {"name", "address"}},
      {{"-a", "tcp://h:4", "remote", "--json", "add", "u"},
       "tool remote add",
       {"u"},
       {{"address", "tcp://h:4"}},
       {"address", "json"}},
  };
  // One tree serves all the cases, so a value or a given mark that stayed in the commands after
  // one Resolve would show up in a later case.
  Command tool = Tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = tool.Resolve(c.args);
    ASSERT_TRUE(inv.has_value()) << inv.error().text;
    EXPECT_EQ(inv->command->path(), c.path);
    EXPECT_EQ(inv->parsed.args, c.positional);
    // Value returns the text as it was typed, also for an integer option: "+7" stays "+7", and a
    // default of 3 reads "3".
    for (const auto& [name, value] : c.values) EXPECT_EQ(inv->parsed.Value(name), value) << name;
    EXPECT_EQ(inv->parsed.given, c.given);
  }
  // The typed accessors: Int converts the text, Given tells a typed option from a default, and
  // Value of a name nobody defined is empty.
  auto inv = tool.Resolve({"get", "-r", "12"});
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->parsed.Int("retries"), 12);
  EXPECT_TRUE(inv->parsed.Given("retries"));
  EXPECT_FALSE(inv->parsed.Given("to"));
  EXPECT_FALSE(inv->parsed.Flag("json"));
  EXPECT_EQ(inv->parsed.Value("undefined"), "");
  // The 12 of the previous call was kept in its own result, so the same tree gives the default
  // again.
  EXPECT_EQ(tool.Resolve({"get"})->parsed.Int("retries"), 3);
}

// subject is the part the error is about: the unknown command, the option without its dashes, or
// the whole word for bad syntax. It is empty when no command was given. A missing value is
// reported under the spelling used, so "-ft" gives "t", while an invalid value is reported under
// the long name even for "-r".
struct ErrorCase {
  std::vector<std::string> args;
  ParseError::Kind kind;
  std::string subject;
  std::string path;  // of the command whose usage goes with the error
  std::string text;
};

// Each case is checked through the fields of the error that Resolve returns and then through what
// Execute prints and returns for the same words.
TEST(Subcommands, Errors) {
  using K = ParseError::Kind;
  const ErrorCase cases[] = {
      {{}, K::kNoCommand, "", "tool", "no command given for \"tool\""},
      {{"--json"}, K::kNoCommand, "", "tool", "no command given for \"tool\""},
      {{"fetch"}, K::kUnknownCommand, "fetch", "tool", "unknown command \"fetch\" for \"tool\""},
      {{"remote"}, K::kNoCommand, "", "tool remote", "no command given for \"tool remote\""},
      {{"remote", "del", "x"},
       K::kUnknownCommand,
       "del",
       "tool remote",
       "unknown command \"del\" for \"tool remote\""},
      // After "--" no command is looked for.
      {{"--", "get"}, K::kUnknownCommand, "get", "tool", "unknown command \"get\" for \"tool\""},
      // A command's options belong after its name; the root's own options
      // are not inherited.
      {{"--to", "x", "get"}, K::kUnknownFlag, "to", "tool", "unknown flag: --to"},
      {{"get", "--verbose"}, K::kUnknownFlag, "verbose", "tool get", "unknown flag: --verbose"},
      {{"get", "-v"}, K::kUnknownFlag, "v", "tool get", "unknown shorthand flag: 'v' in -v"},
      {{"remote", "add", "--to=x"}, K::kUnknownFlag, "to", "tool remote add", "unknown flag: --to"},
      // Values that are missing or do not parse.
      {{"get", "--to"}, K::kMissingValue, "to", "tool get", "flag needs an argument: --to"},
      {{"get", "-ft"}, K::kMissingValue, "t", "tool get", "flag needs an argument: 't' in -ft"},
      {{"--address"}, K::kMissingValue, "address", "tool", "flag needs an argument: --address"},
      {{"get", "--address"},
       K::kMissingValue,
       "address",
       "tool get",
       "flag needs an argument: --address"},
      {{"get", "--retries=x"},
       K::kInvalidValue,
       "retries",
       "tool get",
       "invalid argument \"x\" for \"-r, --retries\" flag: not an integer"},
      {{"get", "-r", ""},
       K::kInvalidValue,
       "retries",
       "tool get",
       "invalid argument \"\" for \"-r, --retries\" flag: not an integer"},
      {{"get", "-r1.5"},
       K::kInvalidValue,
       "retries",
       "tool get",
       "invalid argument \"1.5\" for \"-r, --retries\" flag: not an integer"},
      {{"get", "--retries=99999999999999999999"},
       K::kInvalidValue,
       "retries",
       "tool get",
       "invalid argument \"99999999999999999999\" for \"-r, --retries\" flag: not an integer"},
      {{"get", "--json=yes"},
       K::kInvalidValue,
       "json",
       "tool get",
       "invalid argument \"yes\" for \"--json\" flag: not a boolean"},
      {{"get", "---to"}, K::kBadSyntax, "---to", "tool get", "bad flag syntax: ---to"},
      // A bad option wins over help, and over a missing command.
      {{"--help", "--bogus"}, K::kUnknownFlag, "bogus", "tool", "unknown flag: --bogus"},
      {{"get", "--bogus", "--help"}, K::kUnknownFlag, "bogus", "tool get", "unknown flag: --bogus"},
  };
  Command tool = Tool();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = tool.Resolve(c.args);
    // The streamed path is evaluated only when the assertion fails, that is, when inv does hold a
    // result.
    ASSERT_FALSE(inv.has_value()) << inv->command->path();
    const ParseError& e = inv.error();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.subject, c.subject);
    EXPECT_EQ(e.text, c.text);
    // Must be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(e.command, nullptr);
    EXPECT_EQ(e.command->path(), c.path);
    // Only the start is compared, because the rest of the line differs: "[command]" for a command
    // with subcommands, "[flags]" for one without.
    EXPECT_TRUE(e.usage.starts_with("Usage:\n  " + c.path + " ")) << e.usage;

    std::ostringstream out, err;
    auto st = tool.Execute(base::Context::Background(), c.args, out, err);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Error: " + c.text + "\n" + e.usage + "\n");
  }
  // auto makes e a value of its own, which outlives the temporary result of Resolve.
  auto e = tool.Resolve({"get", "--retries=x"}).error();
  EXPECT_EQ(e.value, "x");
  // The same phrase that ends the message after "not", as in "not an integer".
  EXPECT_EQ(e.expected, "an integer");
  EXPECT_EQ(e.word, "--retries=x");
  EXPECT_EQ(tool.Resolve({"--json=no", "get"}).error().expected, "a boolean");
  EXPECT_FALSE(e.shorthand);
  e = tool.Resolve({"get", "-fx"}).error();
  EXPECT_EQ(e.subject, "x");
  // word is the whole group as typed, while subject is just the letter that failed.
  EXPECT_EQ(e.word, "-fx");
  EXPECT_TRUE(e.shorthand);
}

// A command with subcommands shows "[command]" and their short descriptions, and the root lists
// its persistent options among its own. Text and integer options show their type. A default is
// printed only if there is one, quoted for text and bare for integers, so "--to" has none.
TEST(Subcommands, GeneratedUsage) {
  Command tool = Tool();
  EXPECT_EQ(tool.UsageString(),
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  get      fetch things\n"
            "  remote   manage remotes\n"
            "\n"
            "Flags:\n"
            "  -a, --address string   where the server is (default \"tcp://127.0.0.1:80\")\n"
            "  -h, --help             help for tool\n"
            "      --json             print JSON\n"
            "  -v, --verbose          say more\n");
  // A subcommand's help lists what it inherits.
  auto inv = tool.Resolve({"get", "--help"});
  ASSERT_TRUE(inv.has_value());
  // Each section is aligned by itself, so the two description columns differ. The root's verbose
  // is absent because it was not made persistent. The help line uses the command's name, not its
  // full path.
  EXPECT_EQ(inv->usage,
            "Usage:\n"
            "  tool get [flags]\n"
            "\n"
            "Flags:\n"
            "  -f, --force         never ask\n"
            "  -h, --help          help for get\n"
            "  -r, --retries int   how often to try (default 3)\n"
            "  -t, --to string     where it goes\n"
            "\n"
            "Global Flags:\n"
            "  -a, --address string   where the server is (default \"tcp://127.0.0.1:80\")\n"
            "      --json             print JSON\n");
}

// Help does not stop the search for a command: in "-h get" the name follows the option and still
// selects get. If a word names no subcommand, the usage is that of the last command found, so
// "remote del --help" shows remote.
TEST(Subcommands, HelpShowsTheUsageOfTheCommandNamed) {
  Command tool = Tool();
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{"--help"}, "tool"},
      {{"-h", "get"}, "tool get"},  // help is every command's own option
      {{"get", "-h"}, "tool get"},
      {{"get", "x", "--help", "--to=y"}, "tool get"},
      {{"remote", "--help"}, "tool remote"},
      {{"remote", "add", "-h"}, "tool remote add"},
      // Help wins over a command that is missing or names nothing.
      {{"fetch", "--help"}, "tool"},
      {{"remote", "del", "--help"}, "tool remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = tool.Resolve(c.args);
    ASSERT_TRUE(inv.has_value()) << inv.error().text;
    EXPECT_EQ(inv->command->path(), c.path);
    std::ostringstream out, err;
    ASSERT_TRUE(tool.Execute(base::Context::Background(), c.args, out, err).has_value());
    // Resolve only prepares the text; Execute writes it to out unchanged and succeeds, even for
    // words such as "fetch" that are an error without "--help".
    EXPECT_EQ(out.str(), inv->usage);
    EXPECT_TRUE(out.str().starts_with("Usage:\n  " + c.path + " ")) << out.str();
    EXPECT_EQ(err.str(), "");
  }
}

// SetRunParsed hands over the option values along with the arguments, SetRun the arguments alone.
// ran records the order of the calls.
TEST(Subcommands, RunsTheRunStepOfTheCommandNamed) {
  std::vector<std::string> ran;
  // Declared before root because the run steps stored there refer to it. The steps of put and root
  // replace only its args; the option values from get stay.
  Parsed seen;
  Command root("tool");
  root.StringFlag("address", 0, "where");
  root.MakePersistent("address");
  Command get("get");
  get.StringFlag("to", 0, "where it goes");
  get.SetRunParsed([&](const base::Context::Ptr&, const Parsed& p) {
    ran.push_back("get");
    seen = p;
    return base::Status{};
  });
  Command put("put");
  put.SetRun([&](const base::Context::Ptr&, const std::vector<std::string>& args) {
    ran.push_back("put");
    seen.args = args;
    return base::Fail("put failed");
  });
  root.AddCommand(std::move(get));
  root.AddCommand(std::move(put));
  // A root with a run step of its own takes other words as its arguments.
  root.SetRun([&](const base::Context::Ptr&, const std::vector<std::string>& args) {
    ran.push_back("root");
    seen.args = args;
    return base::Status{};
  });

  // Both streams collect the output of all four calls. The check that out starts with the help
  // text therefore also shows that the three runs printed nothing, and the empty err shows that
  // the failure of put was not printed.
  std::ostringstream out, err;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(root.Execute(ctx, {"get", "x", "--to=y", "--address", "z"}, out, err));
  EXPECT_EQ(seen.args, std::vector<std::string>{"x"});
  EXPECT_EQ(seen.Value("to"), "y");
  EXPECT_EQ(seen.Value("address"), "z");
  auto st = root.Execute(ctx, {"put", "a"}, out, err);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "put failed");
  EXPECT_EQ(seen.args, std::vector<std::string>{"a"});
  // "other" names no subcommand, yet this is no error as it is for Tool(), whose root has no run
  // step.
  ASSERT_TRUE(root.Execute(ctx, {"other", "words"}, out, err));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"other", "words"}));
  ASSERT_TRUE(root.Execute(ctx, {"get", "--help"}, out, err));
  // Four calls but three entries, since the help request ran nothing.
  EXPECT_EQ(ran, (std::vector<std::string>{"get", "put", "root"}));
  EXPECT_TRUE(out.str().starts_with("Usage:\n  tool get [flags]\n")) << out.str();
  EXPECT_EQ(err.str(), "");
}

// Text given to SetUsage replaces the generated usage entirely, in help and in errors alike. The
// unknown word "got" selects no subcommand, so the root's text goes with that error.
TEST(Subcommands, UsageOfTheCallersOwn) {
  Command root("tool");
  root.SetUsage("Usage: tool COMMAND\n");
  Command get("get");
  get.SetUsage("Usage: tool get THING\n");
  root.AddCommand(std::move(get));
  EXPECT_EQ(root.UsageString(), "Usage: tool COMMAND\n");
  EXPECT_EQ(root.Resolve({"get", "-h"})->usage, "Usage: tool get THING\n");
  EXPECT_EQ(root.Resolve({"get", "--x"}).error().usage, "Usage: tool get THING\n");
  EXPECT_EQ(root.Resolve({"got"}).error().usage, "Usage: tool COMMAND\n");
}

// Names and letters are overridden separately: get takes over the name "out" with a switch and the
// letter o with another option.
TEST(Subcommands, OwnOptionsWinOverInheritedOnes) {
  Command root("tool");
  root.StringFlag("out", 'o', "root's output");
  root.MakePersistent("out");
  Command get("get");
  get.BoolFlag("out", 0, "get's switch");  // the same name, another type
  get.StringFlag("only", 'o', "get's letter");
  root.AddCommand(std::move(get));
  // "--out" is get's switch here and takes no value. Were it the root's text option, it would
  // swallow "-o" and leave x and y as arguments. Instead "-o" takes x, and only y remains.
  auto inv = root.Resolve({"get", "--out", "-o", "x", "y"});
  ASSERT_TRUE(inv.has_value()) << inv.error().text;
  EXPECT_TRUE(inv->parsed.Flag("out"));
  EXPECT_EQ(inv->parsed.Value("only"), "x");
  EXPECT_EQ(inv->parsed.args, std::vector<std::string>{"y"});
  // The root's single persistent option is hidden by both overrides, so the whole section
  // disappears.
  EXPECT_EQ(inv->usage.find("Global Flags"), std::string::npos) << inv->usage;
}

}  // namespace
}  // namespace cli
