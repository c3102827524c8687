// Texts of operating-system errors in the form "op path: reason", with the
// reason from errno in lower case ("open /x/wuk.log: permission denied"), the
// form every layer uses for system failures.
//
//   return base::Fail(base::PathErrorText("open", path, errno));
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The reason of errno value err ("permission denied").
std::string ErrnoText(int err);

// "op path: reason".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// A system error's reason from elsewhere than errno (a library's message,
// Boost's error_code::message()) in the same form: the first letter lower
// case unless the text begins with an acronym ("End of file" -> "end of
// file"; "EOF" stays).
std::string LowerReason(std::string reason);

}  // namespace base
