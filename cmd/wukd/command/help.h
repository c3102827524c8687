// What `wukd --help` prints after the usage text: what the daemon does, the
// environment variables it reads, its files and its signals. The manual page
// wukd(1) is made from the whole help text, and a test holds README's table
// of variables to the Environment section, so a new setting goes here first.
//
// Layout (help2man reads it): a section title ends in ":"; each entry is two
// blanks, its name, at least two blanks and its text, continued at the text's
// column; a name too long for that stands on a line of its own.
//
// Thread-safe: a constant.
#pragma once

#include <string_view>

namespace wukd::command {

std::string_view HelpFooter();

}  // namespace wukd::command
