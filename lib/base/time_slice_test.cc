#include "lib/base/time_slice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace base {
namespace {

// On a thread of its own (nice is per thread on Linux): the slice becomes the
// shortest where the kernel keeps one, and the thread's nice value stays.
TEST(TimeSliceTest, ShortSliceKeepsTheThreadsNiceValue) {
  std::thread([] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 7), 0);
    auto st = RequestShortTimeSlice();
    ASSERT_TRUE(st) << st.error().text();
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 7);
    auto slice = CurrentTimeSlice();
    ASSERT_TRUE(slice) << slice.error().text();
    // Kernels before EEVDF report none.
    if (*slice != 0) {
      EXPECT_EQ(*slice, kShortestTimeSliceNs);
    }
  }).join();
}

}  // namespace
}  // namespace base
