// Shutdown and connections that were accepted long enough ago (5 s) without a
// request: they count as idle, so they are closed and do not fail shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "lib/http/server.h"
#include "lib/http/test_clients.h"

namespace http {
namespace {

using namespace std::chrono_literals;

TEST(ServerShutdownSlowTest, ConnectionSilentForFiveSecondsIsClosed) {
  Server s([](Request&) { return Response{}; });
  ASSERT_TRUE(s.Listen("127.0.0.1", "0"));
  std::thread t([&] { (void)s.Serve(); });
  testing::RawClient silent(s.port());
  ASSERT_TRUE(silent.connected());
  std::this_thread::sleep_for(5500ms);
  auto st = s.Shutdown();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(silent.ClosedWithin(2s));
  t.join();
}

}  // namespace
}  // namespace http
