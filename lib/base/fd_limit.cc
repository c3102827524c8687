/*
 * Reads and raises the process's soft descriptor limit through getrlimit and setrlimit, and works
 * out how many connections fit under a given limit.
 */
#include "lib/base/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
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

std::optional<std::uint64_t> OpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::size_t ConnectionsWithin(std::uint64_t limit, std::size_t reserve, std::size_t least,
                              std::size_t most) {
  // Unsigned subtraction would wrap for a limit of 64 and a reserve of 112; room becomes 0
  // instead, and the clamp lifts it to least.
  std::uint64_t room = limit > reserve ? limit - reserve : 0;
  // std::clamp needs its low bound no higher than its high one, so least wins when most is
  // smaller.
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(room, least, std::max<std::uint64_t>(least, most)));
}

}  // namespace base
