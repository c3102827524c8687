#include "pkg/manager/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "lib/testutil/log_capture.h"

namespace wukd::manager {
namespace {

TEST(ObservedPercent, RoundsHalfAwayFromZeroToTwoDecimals) {
  struct Case {
    int64_t current, total;
    double want;
  } cases[] = {
      {0, 10, 0},
      {10, 10, 100},
      {1, 3, 33.33},
      {2, 3, 66.67},
      {1, 8, 12.5},
      {1, 20000, 0.01},  // x = 0.5 exactly: away from zero, not to even
      {3, 40000, 0.01},  // x = 0.75
      {1, 40000, 0},     // x = 0.25
      {9999, 10000, 99.99},
      {16777215, 16777216, 100},  // 9999.9994 rounds up
      {16777216, 16777216, 100},
      {123, 1000, 12.3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observedPercent(c.current, c.total), c.want) << c.current << "/" << c.total;
  }
  EXPECT_TRUE(std::isnan(observedPercent(0, 0)));  // an empty file gives no number
}

// Drains what an observer pushed into its queue.
std::vector<double> drain(ProgressQueue& q, size_t n) {
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) out.push_back(q.Pop().percent);
  return out;
}

TEST(UploadProgress, PushesOnlyStrictlyIncreasingPercentages) {
  ProgressQueue q(100);
  testutil::LogCapture logs;
  uploadProgress obs("/f", 1000, q);
  for (int64_t n : {0, 1, 4, 95, 0, 400, 500, 0}) obs.Read(n);
  // 0 (not above 0), 0.1, 0.5, 10, 10 (equal), 50, 100, 100
  EXPECT_EQ(drain(q, 5), (std::vector<double>{0.1, 0.5, 10, 50, 100}));
  EXPECT_EQ(obs.current, 1000);
  EXPECT_EQ(obs.percent, 100);
  auto debug = logs.Messages(logging::Level::kDebug);
  ASSERT_EQ(debug.size(), 8u);
  EXPECT_EQ(debug[1], "upload progress: 0.1");
  EXPECT_EQ(debug[7], "upload progress: 100");
}

TEST(UploadProgress, EmptyFilePushesNothing) {
  ProgressQueue q(10);
  testutil::LogCapture logs;
  uploadProgress obs("/empty", 0, q);
  obs.Read(0);
  EXPECT_EQ(obs.percent, 0);
  EXPECT_TRUE(logs.Has(logging::Level::kDebug, "upload progress: NaN"));
  q.Push({"sentinel", 1});
  EXPECT_EQ(q.Pop().absPath, "sentinel");  // nothing was queued before it
}

TEST(UploadProgress, RewindRestartsTheCountSoTheTotalNeverPasses100) {
  ProgressQueue q(100);
  uploadProgress obs("/f", 100, q);
  obs.Read(60);
  obs.Rewind();  // the client retries the body from its start
  obs.Read(60);  // 60 again: not above the 60 already pushed
  obs.Read(40);
  EXPECT_EQ(drain(q, 2), (std::vector<double>{60, 100}));
  EXPECT_EQ(obs.current, 100);
}

TEST(ProgressQueue, PushWaitsWhileFull) {
  ProgressQueue q(10);
  for (int i = 0; i < 10; ++i) q.Push({"/f", static_cast<double>(i)});
  std::atomic<bool> pushed = false;
  std::thread producer([&] {
    q.Push({"/f", 10});
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop().percent, 0);  // first in, first out
  producer.join();
  EXPECT_TRUE(pushed);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(q.Pop().percent, i);
}

TEST(ProgressMapText, SortedEntries) {
  EXPECT_EQ(progressMapText({}), "map[]");
  EXPECT_EQ(progressMapText({{"/b", 100}, {"/a", 12.5}, {"/a/c", 0}}),
            "map[/a:12.5 /a/c:0 /b:100]");
}

}  // namespace
}  // namespace wukd::manager
