#include "lib/base/os_error.h"

#include <string.h>

#include "lib/base/ascii.h"

namespace base {

std::string LowerReason(std::string reason) {
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' &&
      reason[1] <= 'z') {
    reason[0] = AsciiLower(reason[0]);
  }
  return reason;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return LowerReason(::strerror_r(err, buf, sizeof buf));
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

}  // namespace base
