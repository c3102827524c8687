// Texts of operating-system errors in the form "op path: reason", with the
// reason from errno in lower case ("open /x/wuk.log: permission denied"), the
// form every layer uses for system failures. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string ErrnoText(int err);
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace base
