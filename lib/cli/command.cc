#include "lib/cli/command.h"

#include <algorithm>

#include "lib/base/format.h"

namespace cli {
namespace {

std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// A letter in single quotes, escaped when it is not printable ASCII.
std::string quoteLetter(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  return std::string("'\\x") + hex[u >> 4] + hex[u & 0xf] + "'";
}

}  // namespace

Command::Command(std::string name) : name_(std::move(name)) {
  BoolFlag("help", 'h', "help for " + name_);
}

void Command::BoolFlag(std::string name, char shorthand, std::string usage) {
  options_.push_back({std::move(name), shorthand, std::move(usage)});
  std::sort(options_.begin(), options_.end(),
            [](const Option& a, const Option& b) { return a.name < b.name; });
}

const Command::Option* Command::findLong(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const Command::Option* Command::findShort(char c) const {
  for (const auto& o : options_) {
    if (o.shorthand != 0 && o.shorthand == c) return &o;
  }
  return nullptr;
}

std::string Command::UsageString() const {
  std::vector<std::pair<std::string, const std::string*>> lines;
  size_t width = 0;
  for (const auto& o : options_) {
    std::string left =
        o.shorthand ? std::string("  -") + o.shorthand + ", --" + o.name : "      --" + o.name;
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), &o.usage);
  }
  std::string text = "Usage:\n  " + name_ + " [flags]\n\nFlags:\n";
  for (auto& [left, usage] : lines) {
    text += left + std::string(width - left.size(), ' ') + "   " + *usage + "\n";
  }
  return text;
}

base::Result<Parsed> Command::Parse(const std::vector<std::string>& args) const {
  Parsed parsed;
  for (const auto& o : options_) parsed.flags[o.name] = false;

  auto set = [&](const Option& o, std::string_view value) -> base::Status {
    auto b = parseBool(value);
    if (!b) {
      std::string flag =
          o.shorthand ? std::string("-") + o.shorthand + ", --" + o.name : "--" + o.name;
      return base::Fail(
          base::Sprintf("invalid argument %q for %q flag: not a boolean", value, flag));
    }
    parsed.flags[o.name] = *b;
    return {};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-') {
      parsed.args.emplace_back(word);
      continue;
    }
    if (word == "--") {
      parsed.args.insert(parsed.args.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (word[1] == '-') {
      std::string_view name = word.substr(2);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return base::Fail(base::Sprintf("bad flag syntax: %s", word));
      }
      std::string_view value = "true";
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Option* o = findLong(name);
      if (!o) return base::Fail(base::Sprintf("unknown flag: --%s", name));
      if (auto st = set(*o, value); !st) return std::unexpected(st.error());
      continue;
    }
    std::string_view group = word.substr(1);
    for (size_t j = 0; j < group.size(); ++j) {
      const Option* o = findShort(group[j]);
      if (!o) {
        return base::Fail(
            base::Sprintf("unknown shorthand flag: %s in -%s", quoteLetter(group[j]), group));
      }
      std::string_view value = "true";
      bool last = false;
      if (j + 1 < group.size() && group[j + 1] == '=') {
        value = group.substr(j + 2);
        last = true;
      }
      if (auto st = set(*o, value); !st) return std::unexpected(st.error());
      if (last) break;
    }
  }
  return parsed;
}

base::Status Command::Execute(const base::Context::Ptr& ctx, const std::vector<std::string>& args,
                              std::ostream& out, std::ostream& err) const {
  auto parsed = Parse(args);
  if (!parsed) {
    err << "Error: " << parsed.error().text() << "\n" << UsageString() << "\n";
    err.flush();
    return std::unexpected(parsed.error());
  }
  if (parsed->Flag("help")) {
    out << UsageString();
    out.flush();
    return {};
  }
  if (!run_) return {};
  return run_(ctx, parsed->args);
}

}  // namespace cli
