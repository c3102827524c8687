// The current account's home directory as the system's user database gives
// it (not the HOME variable). Thread-safe.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace base {

Result<std::string> CurrentUserHome();

}  // namespace base
