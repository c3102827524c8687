#include "lib/base/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include "lib/base/os_error.h"

namespace base {

Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Fail(PathErrorText("getrlimit", "RLIMIT_NOFILE", errno));
  }
  if (rl.rlim_cur == rl.rlim_max) return static_cast<std::uint64_t>(rl.rlim_cur);
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Fail(PathErrorText("setrlimit", "RLIMIT_NOFILE", errno));
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace base
