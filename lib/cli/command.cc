/*
 * Turns command-line words into a selected command plus its parsed options, then runs it or prints
 * help. Resolve does the central work: it walks down the tree by positional words, collects the
 * persistent options from the commands it passes, and hands the remaining words to parseWords.
 * Parse and Execute are thin layers over it. Option sets and results hold pointers into the tree,
 * so the tree must stay alive and unchanged while they are in use. firstPositional and parseWords
 * must agree on which options take the next word, or a value could be mistaken for a subcommand.
 */
#include "lib/cli/command.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "lib/base/format.h"
#include "lib/base/hex.h"

namespace cli {
namespace {

// Only these spellings count; others, such as "yes" or "tRUE", give nullopt, which parseWords
// reports as an invalid value.
std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Decimal with an optional sign, the whole text, within int64_t.
std::optional<int64_t> parseInt(std::string_view v) {
  // from_chars accepts a leading minus but not a plus.
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check rejects trailing text such as "5x"; ec covers values outside int64_t.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// A letter in single quotes, escaped when it is not printable ASCII.
std::string quoteLetter(char c) {
  // Where char is signed, bytes from 0x80 up are negative, so the range test and the hex output
  // use the unsigned value.
  auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  std::string out = "'\\x";
  base::AppendHex(out, u, 2);
  return out + "'";
}

}  // namespace

bool Parsed::Flag(const std::string& name) const {
  auto it = flags.find(name);
  return it != flags.end() && it->second;
}

std::string Parsed::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? "" : it->second;
}

int64_t Parsed::Int(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return 0;
  // parseWords has already checked integer options, so the fallback to 0 matters only when name is
  // a text option whose value is not a number.
  return parseInt(it->second).value_or(0);
}

base::Status Invocation::Run(const base::Context::Ptr& ctx) const {
  // Callers that need to tell "ran" from "nothing to run" must check before this, as both can
  // return success.
  if (command == nullptr || !command->run_) return {};
  return command->run_(ctx, parsed);
}

Command::Command(std::string name) : name_(std::move(name)), path_(name_) {
  // Defined through the same path as other options, so a later definition named "help" replaces
  // it. Resolve and Execute look it up by that name.
  BoolFlag("help", 'h', "help for " + name_);
}

void Command::define(Option option) {
  // A second definition of a name replaces the first, including its persistent mark, so
  // MakePersistent has to be called again afterwards. Sorting by name gives the usage table its
  // order; it also moves elements, which invalidates earlier Option pointers.
  std::erase_if(options_, [&](const Option& o) { return o.name == option.name; });
  options_.push_back(std::move(option));
  std::sort(options_.begin(), options_.end(),
            [](const Option& a, const Option& b) { return a.name < b.name; });
}

void Command::BoolFlag(std::string name, char shorthand, std::string usage) {
  define({std::move(name), shorthand, std::move(usage), Type::kBool, "", false});
}

void Command::StringFlag(std::string name, char shorthand, std::string usage,
                         std::string default_value) {
  define({std::move(name), shorthand, std::move(usage), Type::kString, std::move(default_value)});
}

void Command::IntFlag(std::string name, char shorthand, std::string usage, int64_t default_value) {
  // The default is stored as text because integer and text options share Parsed::values;
  // Parsed::Int converts it back.
  define({std::move(name), shorthand, std::move(usage), Type::kInt, std::to_string(default_value)});
}

// Call this after defining the option: a name not yet defined is ignored.
void Command::MakePersistent(const std::string& name) {
  for (auto& o : options_) {
    if (o.name == name) o.persistent = true;
  }
}

void Command::SetRun(RunFunc run) {
  // Wrapping an empty function would make run_ look set, and usage() and Resolve() test run_ to
  // decide whether the command can run by itself.
  if (!run) {
    run_ = nullptr;
    return;
  }
  run_ = [run = std::move(run)](const base::Context::Ptr& ctx, const Parsed& parsed) {
    return run(ctx, parsed.args);
  };
}

// Subcommands are stored by value, so adding one may move its siblings and invalidate pointers
// from an earlier Resolve.
void Command::AddCommand(Command sub) {
  sub.setParentPath(path_);
  subcommands_.push_back(std::move(sub));
}

void Command::setParentPath(const std::string& parent) {
  path_ = parent + " " + name_;
  // Descendants are renamed too, so a subtree can be built before it is attached: adding "tool",
  // which holds "get", to "app" turns "tool get" into "app tool get".
  for (auto& sub : subcommands_) sub.setParentPath(path_);
}

const Command* Command::findSubcommand(std::string_view name) const {
  for (const auto& sub : subcommands_) {
    if (sub.name_ == name) return &sub;
  }
  return nullptr;
}

Command::OptionSet Command::ownOptions() const {
  OptionSet set;
  for (const auto& o : options_) set.push_back(&o);
  return set;
}

Command::OptionSet Command::inheritedFrom(const std::vector<const Command*>& above) const {
  OptionSet set;
  auto clashes = [&](const Option& p) {
    auto same = [&](const Option* o) {
      // A clash on the letter alone hides the whole inherited option. If this command defines
      // "version" with -v, a parent's persistent "verbose" with -v can't be used here even as
      // --verbose.
      return o->name == p.name || (p.shorthand != 0 && o->shorthand == p.shorthand);
    };
    for (const auto& own : options_) {
      if (same(&own)) return true;
    }
    return std::any_of(set.begin(), set.end(), same);
  };
  // The nearest command's option wins, so walk upwards.
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    for (const auto& o : (*it)->options_) {
      if (o.persistent && !clashes(o)) set.push_back(&o);
    }
  }
  std::sort(set.begin(), set.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  return set;
}

std::string Command::usage(const OptionSet& inherited) const {
  if (!usage_.empty()) return usage_;
  auto table = [](const OptionSet& set) {
    std::vector<std::pair<std::string, std::string>> lines;
    size_t width = 0;
    for (const Option* o : set) {
      // Both forms put "--" in the same column: "  -h, " and the six blanks are equally wide.
      std::string left = o->shorthand ? std::string("  -") + o->shorthand + ", --" + o->name
                                      : "      --" + o->name;
      std::string usage = o->usage;
      if (o->type == Type::kString) {
        left += " string";
        if (!o->default_value.empty()) usage += base::Sprintf(" (default %q)", o->default_value);
      } else if (o->type == Type::kInt) {
        left += " int";
        if (o->default_value != "0") usage += " (default " + o->default_value + ")";
      }
      // The widest left part is known only after all rows are built, hence the second loop that
      // pads them.
      width = std::max(width, left.size());
      lines.emplace_back(std::move(left), std::move(usage));
    }
    std::string text;
    for (auto& [left, usage] : lines) {
      text += left + std::string(width - left.size(), ' ') + "   " + usage + "\n";
    }
    return text;
  };

  std::string text = "Usage:\n";
  // A command that has subcommands but no run step gets only the "[command]" line, matching
  // Resolve, which rejects it without one.
  if (run_ || subcommands_.empty()) text += "  " + path_ + " [flags]\n";
  if (!subcommands_.empty()) {
    text += "  " + path_ + " [command]\n\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& sub : subcommands_) width = std::max(width, sub.name_.size());
    for (const auto& sub : subcommands_) {
      text += "  " + sub.name_ + std::string(width - sub.name_.size(), ' ') + "   " + sub.short_;
      text += "\n";
    }
  }
  text += "\nFlags:\n" + table(ownOptions());
  if (!inherited.empty()) text += "\nGlobal Flags:\n" + table(inherited);
  return text;
}

std::string Command::UsageString() const { return usage({}); }

ParseError Command::errorAt(ParseError::Kind kind, const OptionSet& inherited) const {
  ParseError e;
  e.kind = kind;
  e.command = this;
  e.usage = usage(inherited);
  return e;
}

// Reads the words left after command selection into parsed, stopping at the first error. Inherited
// options have already lost their clashes with the command's own, so the order of the joined set
// doesn't affect which of the two is found.
std::expected<void, ParseError> Command::parseWords(const std::vector<std::string>& words,
                                                    const OptionSet& inherited,
                                                    Parsed& parsed) const {
  OptionSet options = ownOptions();
  options.insert(options.end(), inherited.begin(), inherited.end());
  // Filling in defaults first means every option has an entry in flags or values, even when it is
  // absent from the line.
  for (const Option* o : options) {
    if (o->type == Type::kBool) {
      parsed.flags[o->name] = false;
    } else {
      parsed.values[o->name] = o->default_value;
    }
  }

  auto fail = [&](ParseError::Kind kind, std::string subject, std::string_view word, bool shorthand,
                  std::string text) {
    ParseError e = errorAt(kind, inherited);
    e.subject = std::move(subject);
    e.word = std::string(word);
    e.shorthand = shorthand;
    e.text = std::move(text);
    return std::unexpected(std::move(e));
  };
  auto set = [&](const Option& o, std::string_view word,
                 std::string_view value) -> std::expected<void, ParseError> {
    std::string flag =
        o.shorthand ? std::string("-") + o.shorthand + ", --" + o.name : "--" + o.name;
    std::optional<bool> b = parseBool(value);
    bool valid = o.type == Type::kBool ? b.has_value()
                                       : o.type == Type::kString || parseInt(value).has_value();
    if (!valid) {
      std::string expected = o.type == Type::kBool ? "a boolean" : "an integer";
      auto e =
          fail(ParseError::Kind::kInvalidValue, o.name, word, false,
               base::Sprintf("invalid argument %q for %q flag: not %s", value, flag, expected));
      e.error().value = std::string(value);
      e.error().expected = expected;
      return e;
    }
    if (o.type == Type::kBool) {
      // b has a value here, because a boolean that failed to parse has already returned above.
      parsed.flags[o.name] = *b;
    } else {
      parsed.values[o.name] = std::string(value);
    }
    // Recorded even when the value equals the default, which the maps alone could not show.
    parsed.given.insert(o.name);
    return {};
  };

  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.size() < 2 || word[0] != '-') {
      parsed.args.emplace_back(word);
      continue;
    }
    if (word == "--") {
      parsed.args.insert(parsed.args.end(), words.begin() + i + 1, words.end());
      break;
    }
    if (word[1] == '-') {
      std::string_view name = word.substr(2);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return fail(ParseError::Kind::kBadSyntax, std::string(word), word, false,
                    base::Sprintf("bad flag syntax: %s", word));
      }
      // Being optional keeps "--to=" (an empty value) apart from "--to" (value in the next word).
      // Only the first "=" splits, so "--to=a=b" gives "a=b".
      std::optional<std::string_view> value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Option* o = findLong(options, name);
      if (!o) {
        return fail(ParseError::Kind::kUnknownFlag, std::string(name), word, false,
                    base::Sprintf("unknown flag: --%s", name));
      }
      // A boolean never takes the next word: in "--help false", "false" stays positional.
      if (!value && o->type == Type::kBool) value = "true";
      if (!value) {
        if (i + 1 >= words.size()) {
          return fail(ParseError::Kind::kMissingValue, o->name, word, false,
                      base::Sprintf("flag needs an argument: --%s", name));
        }
        // The next word is taken whatever it starts with, so "--retries -5" sets -5.
        value = words[++i];
      }
      if (auto st = set(*o, word, *value); !st) return st;
      continue;
    }
    std::string_view group = word.substr(1);
    for (size_t j = 0; j < group.size(); ++j) {
      const Option* o = findShort(options, group[j]);
      std::string letter(1, group[j]);
      if (!o) {
        return fail(
            ParseError::Kind::kUnknownFlag, letter, word, true,
            base::Sprintf("unknown shorthand flag: %s in -%s", quoteLetter(group[j]), group));
      }
      if (o->type != Type::kBool) {
        // The rest of the group is the value, else the next word.
        std::string_view rest = group.substr(j + 1);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        // Tests the group's length, not rest, so that "-t=" sets an empty value instead of
        // consuming the next word.
        if (j + 1 < group.size()) {
          if (auto st = set(*o, word, rest); !st) return st;
        } else if (i + 1 < words.size()) {
          if (auto st = set(*o, word, words[++i]); !st) return st;
        } else {
          return fail(
              ParseError::Kind::kMissingValue, letter, word, true,
              base::Sprintf("flag needs an argument: %s in -%s", quoteLetter(group[j]), group));
        }
        break;
      }
      std::string_view value = "true";
      bool last = false;
      // In "-ab=0", a is set to true, then b sees "=" after it and takes "0". What follows "=" is
      // a value, so no more letters are read.
      if (j + 1 < group.size() && group[j + 1] == '=') {
        value = group.substr(j + 2);
        last = true;
      }
      if (auto st = set(*o, word, value); !st) return st;
      if (last) break;
    }
  }
  return {};
}

const Command::Option* Command::findLong(const OptionSet& options, std::string_view name) {
  for (const Option* o : options) {
    if (o->name == name) return o;
  }
  return nullptr;
}

const Command::Option* Command::findShort(const OptionSet& options, char c) {
  for (const Option* o : options) {
    if (o->shorthand != 0 && o->shorthand == c) return o;
  }
  return nullptr;
}

// Skips words by the same rules parseWords reads them with. If -a takes a value, {"-a", "get",
// "get"} yields 2, since the first "get" is that value.
std::optional<size_t> Command::firstPositional(const std::vector<std::string>& words,
                                               const OptionSet& options) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.size() < 2 || word[0] != '-') return i;
    if (word == "--") return std::nullopt;
    if (word[1] == '-') {
      // The text still includes any "=VALUE", so "--address=x" matches no option name and the next
      // word is not skipped; "--address x" matches and skips its value.
      const Option* o = findLong(options, word.substr(2));
      if (o && o->type != Type::kBool) ++i;
      continue;
    }
    std::string_view group = word.substr(1);
    for (size_t j = 0; j < group.size(); ++j) {
      const Option* o = findShort(options, group[j]);
      if (!o) break;  // the parse that follows reports it
      if (o->type != Type::kBool) {
        if (j + 1 == group.size()) ++i;  // else the rest of the group is the value
        break;
      }
      if (j + 1 < group.size() && group[j + 1] == '=') break;
    }
  }
  return std::nullopt;
}

// Selects a command, then parses. For {"--address", "x", "get"}, "x" is skipped as a value, "get"
// is selected and removed, and "--address x" is left for get to parse, which works only if address
// is persistent.
std::expected<Invocation, ParseError> Command::Resolve(const std::vector<std::string>& args) const {
  std::vector<const Command*> above;
  const Command* cur = this;
  std::vector<std::string> words = args;
  while (!cur->subcommands_.empty()) {
    // Rebuilt on each level, because which words are values depends on the options valid for the
    // current command.
    OptionSet options = cur->ownOptions();
    OptionSet inherited = cur->inheritedFrom(above);
    options.insert(options.end(), inherited.begin(), inherited.end());
    auto at = firstPositional(words, options);
    if (!at) break;
    const Command* sub = cur->findSubcommand(words[*at]);
    // An unmatched word stays in the list: it becomes a positional argument if cur has a run step,
    // and an unknown command error otherwise.
    if (!sub) break;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(*at));
    // Pushed before cur moves down, which keeps above in root-first order, as inheritedFrom
    // expects.
    above.push_back(cur);
    cur = sub;
  }

  OptionSet inherited = cur->inheritedFrom(above);
  Invocation inv;
  inv.command = cur;
  inv.usage = cur->usage(inherited);
  if (auto st = cur->parseWords(words, inherited, inv.parsed); !st) {
    return std::unexpected(st.error());
  }
  // Comes before the missing and unknown command checks, so help works on a command that needs a
  // subcommand.
  if (inv.parsed.Flag("help")) return inv;
  if (!cur->subcommands_.empty() && !cur->run_) {
    if (inv.parsed.args.empty()) {
      ParseError e = cur->errorAt(ParseError::Kind::kNoCommand, inherited);
      e.text = base::Sprintf("no command given for %q", cur->path_);
      return std::unexpected(std::move(e));
    }
    ParseError e = cur->errorAt(ParseError::Kind::kUnknownCommand, inherited);
    e.subject = e.word = inv.parsed.args.front();
    e.text = base::Sprintf("unknown command %q for %q", e.subject, cur->path_);
    return std::unexpected(std::move(e));
  }
  return inv;
}

// A help request also succeeds here, so callers have to check Flag("help") themselves.
base::Result<Parsed> Command::Parse(const std::vector<std::string>& args) const {
  auto inv = Resolve(args);
  if (!inv) return base::Fail(inv.error().text);
  return std::move(inv->parsed);
}

base::Status Command::Execute(const base::Context::Ptr& ctx, const std::vector<std::string>& args,
                              std::ostream& out, std::ostream& err) const {
  auto inv = Resolve(args);
  if (!inv) {
    // The generated usage text already ends in a newline, so the extra one leaves an empty line.
    err << "Error: " << inv.error().text << "\n" << inv.error().usage << "\n";
    err.flush();
    return base::Fail(inv.error().text);
  }
  if (inv->parsed.Flag("help")) {
    out << inv->usage;
    // The footer is the selected command's own; it isn't inherited from the commands above.
    if (!inv->command->help_footer().empty()) out << "\n" << inv->command->help_footer();
    out.flush();
    return {};
  }
  return inv->Run(ctx);
}

}  // namespace cli
