/*
 * Sets and reads the calling thread's scheduler slice through raw system calls, passing a
 * structure that must match the kernel's layout field by field. Failures come back as the call's
 * name and the errno reason.
 */
#include "lib/base/time_slice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/format.h"
#include "lib/base/os_error.h"

namespace base {
namespace {

// struct sched_attr of <linux/sched/types.h>; glibc 2.36 has no wrapper.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

}  // namespace

Status RequestShortTimeSlice() {
  // sched_setattr sets the nice value too: keep the thread's own.
  errno = 0;
  // -1 is also a valid nice value, so only the errno cleared beforehand tells it from a failure.
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (nice == -1 && errno != 0) return Fail("getpriority: " + ErrnoText(errno));
  SchedAttr attr{};
  // The kernel reads this size to learn how much of the structure the caller filled in.
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = kShortestTimeSliceNs;
  // The first 0 means the calling thread, the last one no flags.
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
    return Fail("sched_setattr: " + ErrnoText(errno));
  }
  return {};
}

Result<std::uint64_t> CurrentTimeSlice() {
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) {
    return Fail("sched_getattr: " + ErrnoText(errno));
  }
  return attr.sched_runtime;
}

}  // namespace base
