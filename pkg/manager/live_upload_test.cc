#include "pkg/manager/live_upload.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wukd::manager {
namespace {

using std::chrono::milliseconds;
using Clock = LiveUpload::Clock;
constexpr int64_t MiB = 1 << 20;

// Feeds `live` 1 MiB every `step` from `from` for `count` chunks.
Clock::time_point feed(LiveUpload& live, Clock::time_point from, milliseconds step, int count,
                       int64_t bytes = MiB) {
  Clock::time_point t = from;
  for (int i = 0; i < count; ++i) {
    t += step;
    live.Add(bytes, t);
  }
  return t;
}

TEST(LiveUpload, RateFollowsTheLastFewSeconds) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    // Phases of (step, chunks, bytes per chunk), one after another.
    std::vector<std::tuple<int, int, int64_t>> phases;
    int waitMs;  // after the last chunk
    double wantMiBps, tolerance;
  } cases[] = {
      {"steady 10 MiB/s", {{100, 50, MiB}}, 0, 10, 0.5},
      {"just begun: the time since the start", {{100, 5, MiB}}, 0, 10, 0.01},
      {"slowed down: the window holds only the slow part",
       {{100, 50, MiB}, {1000, 5, MiB}},
       0,
       1,
       0.35},
      {"sped up", {{1000, 5, MiB}, {100, 40, MiB}}, 0, 10, 0.9},
      {"a stall of a whole window reads 0", {{100, 50, MiB}}, 3000, 0, 0},
      {"a short stall lowers it", {{100, 50, MiB}}, 1500, 5, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveUpload live(1 << 30, std::chrono::system_clock::now());
    live.Start(0, t0);
    Clock::time_point t = t0;
    for (auto [step, count, bytes] : c.phases) t = feed(live, t, milliseconds(step), count, bytes);
    double rate = live.Rate(t + milliseconds(c.waitMs)) / MiB;
    EXPECT_NEAR(rate, c.wantMiBps, c.tolerance);
  }
}

TEST(LiveUpload, SentStartsFromTheRecordedBytesAndRateFromZero) {
  const Clock::time_point t0 = Clock::now();
  LiveUpload live(100 * MiB, std::chrono::system_clock::now());
  // Before the transfer begins (waiting its turn): nothing is sampled.
  live.Add(0, t0);
  EXPECT_EQ(live.Rate(t0 + milliseconds(500)), 0);
  live.Start(48 * MiB, t0 + milliseconds(1000));
  EXPECT_EQ(live.Sent(), 48 * MiB);
  // The recorded parts do not count as sent in this transfer's rate.
  EXPECT_EQ(live.Rate(t0 + milliseconds(1500)), 0);
  feed(live, t0 + milliseconds(1000), milliseconds(100), 10);
  EXPECT_EQ(live.Sent(), 58 * MiB);
  EXPECT_NEAR(live.Rate(t0 + milliseconds(2000)) / MiB, 10, 0.01);
}

// A recording observer to see what BodyBytes passes on.
struct Seen : s3::ProgressObserver {
  int64_t read = 0;
  int rewinds = 0;
  void Read(int64_t n) override { read += n; }
  void Rewind() override { ++rewinds; }
};

TEST(BodyBytes, CountsWhatStaysAtTheStore) {
  LiveUpload live(100, std::chrono::system_clock::now());
  live.Start(10);
  Seen next;
  {
    BodyBytes ok(&live, &next);
    ok.Read(20);
    ok.Read(0);
    EXPECT_EQ(live.Sent(), 30);
  }
  EXPECT_EQ(live.Sent(), 30);  // a completed body stays counted
  BodyBytes retried(&live, &next);
  retried.Read(15);
  retried.Rewind();  // sent again from its start
  EXPECT_EQ(live.Sent(), 30);
  retried.Read(25);
  EXPECT_EQ(live.Sent(), 55);
  BodyBytes failed(&live);
  failed.Read(40);
  EXPECT_EQ(live.Sent(), 95);
  failed.Forget();
  failed.Forget();  // twice takes nothing more back
  EXPECT_EQ(live.Sent(), 55);
  EXPECT_EQ(next.read, 60);
  EXPECT_EQ(next.rewinds, 1);
  BodyBytes detached(nullptr, &next);
  detached.Read(5);
  detached.Forget();
  EXPECT_EQ(next.read, 65);
}

TEST(LiveUpload, WritersNeverWaitForReaders) {
  // Four writers and a reader that copies the samples as fast as it can:
  // every byte is counted, whoever held the samples' lock.
  LiveUpload live(1 << 30, std::chrono::system_clock::now());
  live.Start(0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)live.Rate();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      BodyBytes body(&live);
      for (int i = 0; i < 200000; ++i) body.Read(3);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(live.Sent(), 4 * 200000 * 3);
}

}  // namespace
}  // namespace wukd::manager
