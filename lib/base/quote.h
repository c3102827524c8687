// Double-quoted texts with Go-style backslash escapes, as %q writes them and
// as log values are quoted: \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes and for bytes that are not UTF-8, \uNNNN and \UNNNNNNNN for
// other non-printable characters; printable characters, also non-ASCII ones,
// are kept. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends s in double quotes with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace base
