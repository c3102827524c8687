/*
 * Writes a log value bare or quoted: one byte outside the bare set is enough to quote the whole
 * value, and the escaping itself is left to base::AppendQuoted.
 */
#include "lib/log/value.h"

#include <cstdint>

#include "lib/base/quote.h"

namespace logging {
namespace {

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

bool NeedsQuoting(std::string_view value) {
  // An empty value never enters the loop and so stays bare.
  for (unsigned char c : value) {
    if (!IsBareChar(c)) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    base::AppendQuoted(out, value);
  } else {
    out += value;
  }
}

}  // namespace logging
