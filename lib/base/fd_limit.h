// The process's limit on open file descriptors. A server that accepts many
// connections raises the soft limit to the hard limit at start, before any
// listener exists, so descriptors run out only where the system says so.
//
//   auto limit = base::RaiseOpenFileLimit();   // the soft limit now in force
//
// Changes process-wide state: call once, at start-up, from one thread.
#pragma once

#include <cstdint>

#include "lib/base/error.h"

namespace base {

// Raises RLIMIT_NOFILE's soft limit to its hard limit and returns the soft
// limit in force afterwards. On failure ("setrlimit RLIMIT_NOFILE: ...") the
// limit stays as it was.
Result<std::uint64_t> RaiseOpenFileLimit();

}  // namespace base
