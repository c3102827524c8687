// The process's limit on open file descriptors. A server that accepts many
// connections raises the soft limit to the hard limit at start, before any
// listener exists, so descriptors run out only where the system says so, and
// caps its connections below that limit, so that its other work (files, the
// clients' own connections, the log) still finds descriptors.
//
//   auto limit = base::RaiseOpenFileLimit();   // the soft limit now in force
//   options.max_connections = base::ConnectionsWithin(*limit, 112, 8, 1024);
//
// Changes process-wide state: call once, at start-up, from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/base/error.h"

namespace base {

// Raises RLIMIT_NOFILE's soft limit to its hard limit and returns the soft
// limit in force afterwards. On failure ("setrlimit RLIMIT_NOFILE: ...") the
// limit stays as it was.
Result<std::uint64_t> RaiseOpenFileLimit();

// The soft limit in force; nothing when it cannot be read or is unlimited.
std::optional<std::uint64_t> OpenFileLimit();

// The connections to allow under `limit` descriptors when `reserve` of them
// stay for everything else: limit - reserve, but at least `least` (so that a
// limit too small for the reserve still serves a few clients) and at most
// `most`.
std::size_t ConnectionsWithin(std::uint64_t limit, std::size_t reserve, std::size_t least,
                              std::size_t most);

}  // namespace base
