/*
 * Runs the throttle against the real clock with short intervals and compares the summary lines it
 * writes. Lines collects them from whichever thread writes, and the tests wait for a number of
 * lines or destroy the throttle before reading. Each Lines is declared before its throttle, so it
 * is still there when the throttle's destructor writes.
 */
#include "lib/http/log_throttle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace http {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Locked because the throttle's thread appends while the test thread reads; Get returns a copy for
// the same reason.
class Lines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits up to 5 s for `n` lines.
  std::vector<std::string> WaitFor(std::size_t n) {
    // 500 rounds of 10 ms make the 5 s. On a timeout the lines so far are returned, so the
    // caller's check fails and shows them.
    for (int i = 0; i < 500 && Get().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return Get();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

LogThrottle::Options Every(std::chrono::steady_clock::duration interval) {
  LogThrottle::Options o;
  o.interval = interval;
  return o;
}

// The source is captured by value, since the summary is called later, on the throttle's thread or
// in its destructor.
LogThrottle::Summary Refused(std::string source) {
  return [source](std::string_view n, int s) {
    return "Refused " + std::string(n) + " more requests from " + source + " in the last " +
           std::to_string(s) + " s";
  };
}

TEST(GroupedCountTest, GroupsThousands) {
  // Covers both sides of a group border (999 and 1000) and a length divisible by three (100000),
  // which must not start with a comma.
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0"},
                                                         {7, "7"},
                                                         {999, "999"},
                                                         {1000, "1,000"},
                                                         {35211, "35,211"},
                                                         {100000, "100,000"},
                                                         {1234567, "1,234,567"}};
  for (auto [n, text] : cases) EXPECT_EQ(GroupedCount(n), text) << n;
}

TEST(LogThrottleTest, FirstOfAKeyIsWrittenTheRestCountedAndSummarizedOnce) {
  Lines lines;
  // The interval has to outlast the 35,211 calls below, or the count would be split over two
  // summaries. 300 ms is reported as 1 s.
  LogThrottle t(lines.Sink(), Every(300ms));
  EXPECT_TRUE(t.Admit("uid 1005", Refused("uid 1005")));
  for (int i = 0; i < 35211; ++i) EXPECT_FALSE(t.Admit("uid 1005", Refused("uid 1005")));
  EXPECT_THAT(lines.Get(), ElementsAre());  // nothing before the interval ends
  EXPECT_THAT(lines.WaitFor(1),
              ElementsAre("Refused 35,211 more requests from uid 1005 in the last 1 s"));
  // The next notice opens a new interval and is written again.
  EXPECT_TRUE(t.Admit("uid 1005", Refused("uid 1005")));
  // Longer than the 300 ms interval, so a wrongly made second summary would have shown up; the one
  // line is the earlier summary.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(lines.Get().size(), 1u);  // no summary for an interval with nothing left out
}

TEST(LogThrottleTest, KeysAreIndependent) {
  Lines lines;
  LogThrottle t(lines.Sink(), Every(200ms));
  EXPECT_TRUE(t.Admit("uid 1005", Refused("uid 1005")));
  EXPECT_TRUE(t.Admit("uid 1006", Refused("uid 1006")));
  EXPECT_TRUE(t.Admit("127.0.0.1 Host", Refused("127.0.0.1")));
  EXPECT_FALSE(t.Admit("uid 1006", Refused("uid 1006")));
  EXPECT_FALSE(t.Admit("uid 1006", Refused("uid 1006")));
  // The other two keys had nothing counted, so their entries end without a line.
  EXPECT_THAT(lines.WaitFor(1),
              ElementsAre("Refused 2 more requests from uid 1006 in the last 1 s"));
}

TEST(LogThrottleTest, KeysBeyondTheTableAreCountedTogether) {
  Lines lines;
  LogThrottle t(lines.Sink(),
                {.interval = 200ms, .max_keys = 2, .overflow = [](std::string_view n, int s) {
                   return "Refused " + std::string(n) + " more from others in " +
                          std::to_string(s) + " s";
                 }});
  EXPECT_TRUE(t.Admit("a", Refused("a")));
  EXPECT_TRUE(t.Admit("b", Refused("b")));
  // "a" and "b" fill the table and their interval is still running, so each of the 1000 different
  // keys goes to the overflow count.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(t.Admit("c" + std::to_string(i), Refused("c")));
  }
  // The overflow interval began after those of "a" and "b", so when its line is out theirs have
  // ended too and "d" finds room.
  EXPECT_THAT(lines.WaitFor(1), ElementsAre("Refused 1,000 more from others in 1 s"));
  // Once the quiet keys' interval ended, a new key has room again.
  EXPECT_TRUE(t.Admit("d", Refused("d")));
}

TEST(LogThrottleTest, DestructorWritesWhatIsPending) {
  Lines lines;
  {
    // With 10 s the thread has nothing due before the scope ends, so the line must come from the
    // destructor, which reports the few milliseconds elapsed as 1 s.
    LogThrottle t(lines.Sink(), Every(10s));
    EXPECT_TRUE(t.Admit("uid 1", Refused("uid 1")));
    EXPECT_FALSE(t.Admit("uid 1", Refused("uid 1")));
  }
  EXPECT_THAT(lines.Get(), ElementsAre("Refused 1 more requests from uid 1 in the last 1 s"));
}

TEST(LogThrottleTest, ManyThreadsLoseNoCount) {
  Lines lines;
  std::atomic<int> admitted{0};
  {
    // Short enough that intervals can end while the threads are still calling Admit, so counting
    // and taking summaries overlap.
    LogThrottle t(lines.Sink(), Every(50ms));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 20000; ++j) admitted += t.Admit("k", Refused("k"));
      });
    }
    // The callers must be done before the throttle goes at the end of this scope; its destructor
    // then writes the last count, which makes the lines complete.
    for (auto& th : threads) th.join();
  }
  std::uint64_t summarized = 0;
  std::regex re("Refused ([0-9,]+) more");
  for (const auto& l : lines.Get()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, re)) << l;
    std::string digits = m[1];
    // std::stoull stops at the first comma and would read "1,234" as 1.
    std::erase(digits, ',');
    summarized += std::stoull(digits);
  }
  // Each of the 160,000 calls either returned true or was counted in one summary, however the
  // intervals fell.
  EXPECT_EQ(admitted + summarized, 8u * 20000u);
  EXPECT_GE(admitted.load(), 1);
}

}  // namespace
}  // namespace http
