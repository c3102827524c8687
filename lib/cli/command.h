// A root command with boolean options: parses the words after the program
// name, answers the help option with the usage text and otherwise runs the
// command's run step.
//
//   cli::Command root("wukd");
//   root.SetRun([](const base::Context::Ptr& ctx, const std::vector<std::string>& args) {
//     return base::Status{};
//   });
//   base::Status st = root.Execute(base::Context::Background(), args, std::cout, std::cerr);
//
// Parsing rules: options and positional words may be mixed; "--" ends the
// options and everything after it is positional, as is a lone "-" and the
// empty word. "--name" and "--name=VALUE" are long options, "-abc" a group of
// short ones ("-a=VALUE" gives a value to the last letter read). A boolean
// option without a value is true; a value is one of 1 t T true TRUE True 0 f
// F false FALSE False. Every command has "-h"/"--help" ("help for NAME").
// Parsing stops at the first word that can't be parsed, so an error wins over
// a help request anywhere on the line:
//   "unknown flag: --%s"                 undefined long option (its name)
//   "unknown shorthand flag: %q in -%s"  undefined letter, then the group
//   "bad flag syntax: %s"                "---x", "--=x"
//   "invalid argument %q for %q flag: not a boolean"
//
// Not thread-safe; build and execute a command on one thread.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace cli {

// The outcome of a successful parse.
struct Parsed {
  std::map<std::string, bool> flags;  // every defined option, by long name
  std::vector<std::string> args;      // positional words, in order

  bool Flag(const std::string& name) const {
    auto it = flags.find(name);
    return it != flags.end() && it->second;
  }
};

class Command {
 public:
  using RunFunc = std::function<base::Status(const base::Context::Ptr& ctx,
                                             const std::vector<std::string>& args)>;

  explicit Command(std::string name);

  // Defines a boolean option, false unless given; shorthand 0 for none.
  void BoolFlag(std::string name, char shorthand, std::string usage);
  void SetRun(RunFunc run) { run_ = std::move(run); }

  const std::string& name() const { return name_; }

  // "Usage:\n  NAME [flags]\n\nFlags:\n" and one aligned line per option.
  std::string UsageString() const;

  base::Result<Parsed> Parse(const std::vector<std::string>& args) const;

  // Parses args (the words after the program name). A parse error is written
  // to err as "Error: MSG", then the usage text and an empty line, and
  // returned. A help request writes the usage text to out and returns
  // success without running. Otherwise returns what the run step returns.
  base::Status Execute(const base::Context::Ptr& ctx, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) const;

 private:
  struct Option {
    std::string name;
    char shorthand;
    std::string usage;
  };
  const Option* findLong(std::string_view name) const;
  const Option* findShort(char c) const;

  std::string name_;
  std::vector<Option> options_;
  RunFunc run_;
};

}  // namespace cli
