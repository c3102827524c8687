// The current account's home directory as the system's user database gives
// it (not the HOME variable). Thread-safe.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace base {

Result<std::string> CurrentUserHome();

// Joins with "/" and cleans the result: doubled separators merged, "." and
// ".." elements resolved (lexically, like Go's path/filepath.Join).
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);

}  // namespace base
