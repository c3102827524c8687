// A command tree: a root command, optionally with subcommands, whose options
// are booleans, texts or integers. Parsing the words after the program name
// finds the command they name, reads its options and positional words, and
// either answers the help option with the command's usage text or runs the
// command's run step.
//
//   cli::Command root("wukd");
//   root.SetRun([](const base::Context::Ptr& ctx, const std::vector<std::string>& args) {
//     return base::Status{};
//   });
//   base::Status st = root.Execute(base::Context::Background(), args, std::cout, std::cerr);
//
//   cli::Command tool("tool");
//   tool.StringFlag("address", 'a', "where the server is", "tcp://127.0.0.1:80");
//   tool.MakePersistent("address");            // accepted by every subcommand too
//   cli::Command get("get");
//   get.IntFlag("retries", 0, "how often to try", 3);
//   get.SetRunParsed([](const base::Context::Ptr&, const cli::Parsed& p) {
//     use(p.Value("address"), p.Int("retries"), p.args);
//     return base::Status{};
//   });
//   tool.AddCommand(std::move(get));
//   auto inv = tool.Resolve({"get", "--retries=5", "x"});   // inv->command->name() == "get"
//
// Finding the command: while the current command has subcommands, its first
// positional word (options skipped with the values they take) that names a
// subcommand selects that subcommand and is removed; the remaining words are
// then parsed with the options of the selected command plus the persistent
// options of the commands above it. A command with subcommands and no run
// step needs one of them named: no positional word, or one that names none,
// is an error (after the options parsed, so help still works).
//
// Parsing rules: options and positional words may be mixed; "--" ends the
// options and everything after it is positional, as is a lone "-" and the
// empty word. "--name" and "--name=VALUE" are long options, "-abc" a group of
// short ones. A boolean option without a value is true; its value, given only
// with "=" ("--name=false", "-a=0" for the last letter read), is one of 1 t T
// true TRUE True 0 f F false FALSE False. A text or integer option takes its
// value after "=" or from the next word ("--to X", "-t X", and "-tX" or
// "-vtX" in a group, where the rest of the group is the value). An integer is
// decimal with an optional sign. An option given twice keeps the last value.
// Every command has "-h"/"--help" ("help for NAME"). Parsing stops at the
// first word that can't be parsed, so an error wins over a help request
// anywhere on the line. The errors' default texts (ParseError::text):
//   "unknown flag: --%s"                 undefined long option (its name)
//   "unknown shorthand flag: %q in -%s"  undefined letter, then the group
//   "bad flag syntax: %s"                "---x", "--=x"
//   "invalid argument %q for %q flag: not a boolean"   (or "not an integer")
//   "flag needs an argument: --%s"       a text or integer option at the end
//   "flag needs an argument: %q in -%s"  the same for a letter
//   "unknown command %q for %q"          a word that names no subcommand
//   "no command given for %q"            no word at all
//
// Not thread-safe; build a command tree and resolve or execute it on one
// thread. A resolved command is a pointer into the tree it came from and
// lives as long as that tree.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace cli {

// The outcome of a successful parse.
struct Parsed {
  std::map<std::string, bool> flags;          // every boolean option, by long name
  std::map<std::string, std::string> values;  // every text and integer option, with defaults
  std::set<std::string> given;                // options that appeared on the line
  std::vector<std::string> args;              // positional words, in order

  bool Flag(const std::string& name) const;
  // The value of a text option ("" for an undefined name).
  std::string Value(const std::string& name) const;
  // The value of an integer option (0 for an undefined name).
  int64_t Int(const std::string& name) const;
  // Whether the option was on the command line (not only its default).
  bool Given(const std::string& name) const { return given.count(name) != 0; }
};

class Command;

// What went wrong, for callers that word and show errors their own way.
struct ParseError {
  enum class Kind {
    kUnknownFlag,     // subject: the long name, or the letter (word: its group)
    kBadSyntax,       // subject: the word
    kInvalidValue,    // subject: the option's long name; value: what was given
    kMissingValue,    // subject: the long name, or the letter (word: its group)
    kUnknownCommand,  // subject: the word
    kNoCommand,       // no subject
  };
  Kind kind = Kind::kUnknownFlag;
  std::string subject;
  std::string word;        // the word the subject came from ("-xv" for the letter x)
  std::string value;       // kInvalidValue: what was given
  std::string expected;    // kInvalidValue: "a boolean" or "an integer"
  bool shorthand = false;  // the subject is a letter
  // The command whose words were being read; its usage belongs with the error.
  const Command* command = nullptr;
  // The usage text of that command, with its inherited options.
  std::string usage;
  // The default text (see the header comment).
  std::string text;
};

// A command found by Resolve and its parsed words.
struct Invocation {
  const Command* command = nullptr;
  Parsed parsed;
  std::string usage;  // the command's usage text, with its inherited options

  // Runs the command's run step; success when it has none.
  base::Status Run(const base::Context::Ptr& ctx) const;
};

class Command {
 public:
  using RunFunc = std::function<base::Status(const base::Context::Ptr& ctx,
                                             const std::vector<std::string>& args)>;
  using ParsedRunFunc =
      std::function<base::Status(const base::Context::Ptr& ctx, const Parsed& parsed)>;

  explicit Command(std::string name);

  // Defines a boolean option, false unless given; shorthand 0 for none.
  void BoolFlag(std::string name, char shorthand, std::string usage);
  // Defines an option with a text value, `default_value` unless given.
  void StringFlag(std::string name, char shorthand, std::string usage,
                  std::string default_value = "");
  // Defines an option with an integer value, `default_value` unless given.
  void IntFlag(std::string name, char shorthand, std::string usage, int64_t default_value = 0);
  // Makes a defined option of this command valid in all its subcommands too.
  void MakePersistent(const std::string& name);

  // Adds a subcommand (complete with its own options and subcommands).
  void AddCommand(Command sub);
  // One line for the parent's list of commands.
  void SetShort(std::string text) { short_ = std::move(text); }
  // A usage text of the caller's own, shown instead of the generated one.
  void SetUsage(std::string text) { usage_ = std::move(text); }
  // Text a help request prints after the usage text and an empty line (a
  // parse error shows the usage text alone).
  void SetHelpFooter(std::string text) { help_footer_ = std::move(text); }
  const std::string& help_footer() const { return help_footer_; }

  // The run step, given the positional words.
  void SetRun(RunFunc run);
  // The run step, given the whole parse (options and positional words).
  void SetRunParsed(ParsedRunFunc run) { run_ = std::move(run); }

  const std::string& name() const { return name_; }
  // The names from the root down, joined by blanks ("tool get").
  const std::string& path() const { return path_; }
  const std::vector<Command>& subcommands() const { return subcommands_; }

  // The usage text of this command alone (as if it were the root): the
  // caller's own text if set, else "Usage:\n  PATH [flags]\n" (and "PATH
  // [command]" with subcommands), the subcommands with their short lines, and
  // "Flags:" with one aligned line per option ("--name string" for a text,
  // "--name int" for an integer).
  std::string UsageString() const;

  // Finds the command the words name and parses its words.
  std::expected<Invocation, ParseError> Resolve(const std::vector<std::string>& args) const;

  // Resolve, with the error as its default text.
  base::Result<Parsed> Parse(const std::vector<std::string>& args) const;

  // Parses args (the words after the program name). A parse error is written
  // to err as "Error: MSG", then the usage text and an empty line, and
  // returned. A help request writes the usage text (then an empty line and
  // the help footer, if set) to out and returns success without running.
  // Otherwise returns what the run step returns.
  base::Status Execute(const base::Context::Ptr& ctx, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) const;

 private:
  enum class Type { kBool, kString, kInt };
  struct Option {
    std::string name;
    char shorthand;
    std::string usage;
    Type type;
    std::string default_value;
    bool persistent = false;
  };
  using OptionSet = std::vector<const Option*>;

  static const Option* findLong(const OptionSet& options, std::string_view name);
  static const Option* findShort(const OptionSet& options, char c);
  // Where the first positional word is, skipping options and the values they
  // take; an unknown option counts as a switch (the parse that follows
  // reports it). None after "--".
  static std::optional<size_t> firstPositional(const std::vector<std::string>& words,
                                               const OptionSet& options);

  void define(Option option);
  void setParentPath(const std::string& parent);
  const Command* findSubcommand(std::string_view name) const;
  // The persistent options of `above` (root first) that this command does
  // not define itself, by name or letter.
  OptionSet inheritedFrom(const std::vector<const Command*>& above) const;
  OptionSet ownOptions() const;
  std::string usage(const OptionSet& inherited) const;
  ParseError errorAt(ParseError::Kind kind, const OptionSet& inherited) const;
  std::expected<void, ParseError> parseWords(const std::vector<std::string>& words,
                                             const OptionSet& inherited, Parsed& parsed) const;

  friend struct Invocation;

  std::string name_;
  std::string path_;
  std::string short_;
  std::string usage_;
  std::string help_footer_;
  std::vector<Option> options_;
  std::vector<Command> subcommands_;
  ParsedRunFunc run_;
};

}  // namespace cli
