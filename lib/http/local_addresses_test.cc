/*
 * Checks LocalAddresses against the machine's real interfaces, and against changes made in a
 * private network namespace. The last test forks a child that enters the namespace, changes
 * addresses on lo and reports the failing step through its exit code, which the parent turns into
 * a result.
 */
#include "lib/http/local_addresses.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace http {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(LocalAddressesTest, KnowsLoopbackAndItsMappedForm) {
  LocalAddresses local;
  EXPECT_TRUE(local.Contains(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(local.Contains(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(local.Contains(ip::make_address("127.0.0.2")));  // on lo's subnet, not an address
  EXPECT_FALSE(local.Contains(ip::make_address("198.51.100.200")));
}

TEST(LocalAddressesTest, ListsEveryInterfaceAddress) {
  auto list = InterfaceAddresses();
  ASSERT_TRUE(list) << list.error().text();
  LocalAddresses local;
  for (const auto& a : *list) EXPECT_TRUE(local.Contains(a)) << a.to_string();
}

// Whether `pred` holds within 3 s.
template <class F>
bool Eventually(F pred) {
  // Tests before it sleeps, so a condition that already holds costs no wait.
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An address added to or removed from an interface is known without a call:
// in a network namespace of a child process of its own (needs root).
TEST(LocalAddressesTest, FollowsAddressesAsTheyComeAndGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit so that it doesn't run the parent's exit handlers or go on with
  // other tests.
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    if (std::system("ip link set lo up") != 0) _exit(11);
    const auto added = ip::make_address("192.0.2.7");
    const auto added6 = ip::make_address("2001:db8::7");
    // Created after unshare, so its sockets and thread belong to the new namespace.
    LocalAddresses local;
    if (local.Contains(added)) _exit(12);
    if (std::system("ip addr add 192.0.2.7/32 dev lo && ip -6 addr add 2001:db8::7/128 dev lo"
                    " nodad") != 0) {
      _exit(13);
    }
    if (!Eventually([&] { return local.Contains(added) && local.Contains(added6); })) _exit(14);
    if (std::system("ip addr del 192.0.2.7/32 dev lo") != 0) _exit(15);
    // The IPv6 address must survive, which shows the list was reread and not just emptied.
    if (!Eventually([&] { return !local.Contains(added) && local.Contains(added6); })) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 10 means unshare failed, which is a skip; other nonzero codes are failures.
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed (see the test)";
}

}  // namespace
}  // namespace http
