#include "lib/base/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace base {
namespace {

// In a child process, so the test process keeps its own limit: a soft limit
// below the hard one is raised to it, and one already there stays.
TEST(FdLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  pid_t pid = fork();
  if (pid == 0) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max <= 64) _exit(10);
    rl.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(11);
    for (int round = 0; round < 2; ++round) {
      auto limit = RaiseOpenFileLimit();
      if (!limit) _exit(12);
      rlimit now{};
      getrlimit(RLIMIT_NOFILE, &now);
      if (now.rlim_cur != rl.rlim_max || *limit != now.rlim_cur) _exit(13);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FdLimitTest, ConnectionsLeaveTheReserve) {
  struct Case {
    std::uint64_t limit;
    std::size_t reserve, least, most, want;
  };
  for (const Case& c : {Case{1048576, 112, 8, 1024, 1024}, Case{1024, 112, 8, 1024, 912},
                        Case{256, 112, 8, 1024, 144}, Case{64, 112, 8, 1024, 8},
                        Case{120, 112, 8, 1024, 8}, Case{0, 112, 8, 1024, 8}}) {
    EXPECT_EQ(ConnectionsWithin(c.limit, c.reserve, c.least, c.most), c.want) << c.limit;
  }
}

TEST(FdLimitTest, OpenFileLimitIsTheSoftLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur == RLIM_INFINITY) GTEST_SKIP();
  EXPECT_EQ(OpenFileLimit(), rl.rlim_cur);
}

}  // namespace
}  // namespace base
