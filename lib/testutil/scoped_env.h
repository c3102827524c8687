// Test helper: environment variables changed for the lifetime of the object.
// Every variable it sets or unsets gets back the value it had before (or is
// unset again) when the object goes.
//
//   testutil::ScopedEnv env;
//   env.UnsetPrefix("WUK");
//   env.Set("WUKD_ADDRESS", "tcp://127.0.0.1:0");
//
// The environment is process-wide: use it from one thread, with no other
// thread reading variables meanwhile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testutil {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  // Unsets every variable whose name begins with prefix.
  void UnsetPrefix(std::string_view prefix);

 private:
  void Remember(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;  // name -> value before
};

}  // namespace testutil
