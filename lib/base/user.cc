/*
 * Asks getpwuid_r for the record of the process's real user ID and reports a failed lookup and a
 * missing entry as different errors.
 */
#include "lib/base/user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "lib/base/format.h"
#include "lib/base/os_error.h"

namespace base {

Result<std::string> CurrentUserHome() {
  uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
  if (rc != 0) return Fail(Sprintf("user: lookup userid %v: %v", uid, ErrnoText(rc)));
  if (result == nullptr) return Fail(Sprintf("user: unknown userid %v", uid));
  // pw_dir points into buf, so the text has to be copied out before buf is destroyed.
  return std::string(pw.pw_dir);
}

}  // namespace base
