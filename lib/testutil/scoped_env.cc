/*
 * Changes environment variables and undoes it on destruction. Set and Unset call Remember before
 * they touch a variable, and the destructor replays the values it saved.
 */
#include "lib/testutil/scoped_env.h"

#include <stdlib.h>

#include <vector>

extern char** environ;

namespace testutil {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  // Just the first change is recorded: a0 set to a1 and then a2 goes back to a0, not a1.
  if (saved_.contains(name)) return;
  const char* value = ::getenv(name.c_str());
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::UnsetPrefix(std::string_view prefix) {
  // Names are copied first, because unsetting a variable may shift the environ array being walked.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  for (const std::string& name : names) Unset(name);
}

}  // namespace testutil
