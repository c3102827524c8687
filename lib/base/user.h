// The current account's home directory as the system's user database gives
// it (not the HOME variable). Thread-safe.
#pragma once

#include <string>

#include "lib/base/error.h"
// JoinPath and CleanPath live in path.h; included for the callers that
// still reach them through this header.
#include "lib/base/path.h"

namespace base {

Result<std::string> CurrentUserHome();

}  // namespace base
