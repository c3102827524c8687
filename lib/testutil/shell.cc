/*
 * Runs a command through popen and reads its output to the end before pclose collects the status.
 */
#include "lib/testutil/shell.h"

#include <stdio.h>

namespace testutil {

ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace testutil
