// The calling thread's time slice in the kernel's fair scheduler. A thread
// that sleeps most of the time and must answer at once (a server's I/O
// thread) asks for the shortest slice: on EEVDF kernels (Linux 6.12 and
// later) a waking thread whose slice is shorter than the running thread's
// preempts it, instead of waiting for that thread's slice to end. It gets no
// more CPU time than before, only sooner.
//
//   base::RequestShortTimeSlice();   // first thing on the I/O thread
#pragma once

#include <cstdint>

#include "lib/base/error.h"

namespace base {

// The shortest slice the kernel takes, in nanoseconds.
inline constexpr std::uint64_t kShortestTimeSliceNs = 100'000;

// Sets the calling thread's slice (sched_setattr, SCHED_OTHER, its nice
// value kept). Kernels before EEVDF accept and ignore it. On failure
// ("sched_setattr: ...") nothing changed; callers may go on without it.
Status RequestShortTimeSlice();

// The calling thread's slice in nanoseconds, as the kernel reports it (0
// where it keeps none).
Result<std::uint64_t> CurrentTimeSlice();

}  // namespace base
