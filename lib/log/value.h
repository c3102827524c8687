// How a value is written in a key=value log line: bare when it consists only
// of ASCII letters, digits and - . _ / @ ^ + (so an empty value stays empty),
// otherwise in double quotes with backslash escapes (\" \\ \a \b \f \n \r \t
// \v, \xNN for other control bytes and bytes that are not UTF-8, \uNNNN and
// \UNNNNNNNN for other non-printable characters; printable characters, also
// non-ASCII ones, are kept). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

bool NeedsQuoting(std::string_view value);

// Appends value bare or quoted, whichever NeedsQuoting says.
void AppendValue(std::string& out, std::string_view value);

}  // namespace logging
