/*
 * Checks the text of the progress display down to the single character. The unit and width helpers
 * are tested first, then the bar's lines, then the frames with their throttling. Times are passed
 * in as offsets from one t0, so rates and times left are exact and no test sleeps. Within a test
 * the order of calls matters, since a bar remembers its first observation and its last printed
 * line.
 */
#include "cmd/wukctl/progress_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wukctl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HumanUnitsTest, Bytes) {
  struct Case {
    double bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024.0 * 1024 - 1, "1.0 MiB"},  // would read 1024.0 KiB
      {64.0 * 1024 * 1024, "64.0 MiB"},
      {5.0 * 1024 * 1024 * 1024, "5.0 GiB"},
      {3.0 * 1024 * 1024 * 1024 * 1024 * 1024, "3072.0 TiB"},
      {-5, "0 B"},
      {std::nan(""), "0 B"},
  };
  // Negative and NaN inputs are shown as zero bytes, while sizes beyond the largest unit stay in
  // TiB.
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.want) << c.bytes;
}

TEST(HumanUnitsTest, Duration) {
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {0.4, "0s"},
      {59.4, "59s"},
      {59.6, "1m00s"},
      {65, "1m05s"},
      {3599, "59m59s"},
      {3600, "1h00m"},
      {7380, "2h03m"},
      {99 * 3600, "99h00m"},
      {100 * 3600, "--"},
      {-1, "--"},
      {std::nan(""), "--"},
      {std::numeric_limits<double>::infinity(), "--"},
  };
  // 59.4 and 59.6 lie on either side of the rounding to a full minute; 99 and 100 hours lie on
  // either side of the cutoff.
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.seconds), c.want) << c.seconds;
}

TEST(BarWidthTest, FitsTheTerminal) {
  EXPECT_EQ(BarWidthFor(0), 24);   // unknown
  EXPECT_EQ(BarWidthFor(40), 10);  // never below 10
  // 90 columns less the 73 kept for the text.
  EXPECT_EQ(BarWidthFor(90), 17);
  EXPECT_EQ(BarWidthFor(200), 40);  // never above 40
  // A bar of the chosen width plus its text stays within the line, even at
  // the widest figures: 1023.9 GiB, a rate of 1023.9 MiB/s, hours left.
  const double kGiB = 1024.0 * 1024 * 1024;
  ProgressBar bar("Uploading", static_cast<int64_t>(1023.9 * kGiB), true, BarWidthFor(90));
  auto t0 = ProgressBar::Clock::now();
  // Sets the start of the measurement at zero bytes, so the next call has a rate.
  bar.Render(0, t0);
  // 99.99% of 1023.9 GiB is about 1023.8 GiB, moved in one second. Staying below 100% keeps the
  // time left computed from the rate.
  auto wide = bar.Render(99.99, t0 + seconds(1));
  EXPECT_NE(wide.find("1023.8 GiB / 1023.9 GiB  1023.8 GiB/s"), std::string::npos) << wide;
  // The widest text takes 72 columns, and with 17 cells that makes 89.
  EXPECT_LT(wide.size(), 90u) << wide;
  ProgressBar slow("Uploading", static_cast<int64_t>(1023.9 * kGiB), true, BarWidthFor(90));
  slow.Render(0, t0);
  // 0.01% in 35 s leaves 9999 times as much, or 349965 s, which is a little over 97 hours and
  // still below the point where "--" is shown.
  auto hours = slow.Render(0.01, t0 + seconds(35));
  EXPECT_NE(hours.find("left 97h"), std::string::npos) << hours;
  EXPECT_LT(hours.size(), 90u) << hours;
}

TEST(ProgressBarTest, TerminalBarShowsCellsPercentBytesRateAndTimeLeft) {
  const int64_t total = 64 << 20;
  ProgressBar bar("Uploading", total, /*terminal=*/true, /*bar_width=*/20);
  auto t0 = ProgressBar::Clock::now();
  // One observation gives no elapsed time, hence neither a rate nor a time left.
  EXPECT_EQ(bar.Render(0, t0),
            "Uploading [....................]   0.00%  0 B / 64.0 MiB  --/s  left --");
  // 16 MiB in 2 s: 8 MiB/s, 48 MiB left -> 6 s.
  EXPECT_EQ(bar.Render(25, t0 + seconds(2)),
            "Uploading [#####...............]  25.00%  16.0 MiB / 64.0 MiB  8.0 MiB/s  left 6s");
  // The rate is the average since t0, 64 MiB in 8 s, not the speed since the previous call.
  EXPECT_EQ(bar.Render(100, t0 + seconds(8)),
            "Uploading [####################] 100.00%  64.0 MiB / 64.0 MiB  8.0 MiB/s  left 0s");
}

TEST(ProgressBarTest, ClampsPercentagesOutsideTheRange) {
  ProgressBar bar("Up", 100, true, 10);
  auto t0 = ProgressBar::Clock::now();
  // A retried request can count bytes twice and report more than 100.
  EXPECT_EQ(bar.Render(-3, t0), "Up [..........]   0.00%  0 B / 100 B  --/s  left --");
  // 130 is cut to 100, so the byte count and the rate stay within the file's size as well.
  EXPECT_EQ(bar.Render(130, t0 + seconds(1)),
            "Up [##########] 100.00%  100 B / 100 B  100 B/s  left 0s");
  // NaN counts as 0%, so nothing has moved since the start and the rate is unknown again.
  EXPECT_EQ(bar.Render(std::nan(""), t0 + seconds(2)),
            "Up [..........]   0.00%  0 B / 100 B  --/s  left --");
}

TEST(ProgressBarTest, RateOfAResumedUploadCountsOnlyWhatMovedSinceTheStart) {
  const int64_t total = 100 << 20;
  ProgressBar bar("Uploading", total, /*terminal=*/false);
  auto t0 = ProgressBar::Clock::now();
  bar.Render(50, t0);  // half was sent before a restart
  // 10 MiB moved in 5 s gives 2 MiB/s, and the 40 MiB left take 20 s. Counting the first half
  // would have given 12 MiB/s.
  EXPECT_EQ(bar.Render(60, t0 + seconds(5)),
            "Uploading  60.00%  60.0 MiB / 100.0 MiB  2.0 MiB/s  left 20s");
}

TEST(ProgressBarTest, EmptyFile) {
  ProgressBar bar("Uploading", 0, false);
  auto t0 = ProgressBar::Clock::now();
  EXPECT_EQ(bar.Render(0, t0), "Uploading   0.00%  0 B / 0 B  --/s  left --");
  // With no bytes there is no rate, but at 100% the time left is 0s regardless.
  EXPECT_EQ(bar.Render(100, t0 + seconds(1)), "Uploading 100.00%  0 B / 0 B  --/s  left 0s");
}

TEST(ProgressBarTest, TerminalFramesRedrawInPlace) {
  ProgressBar bar("Up", 100, true, 4);
  auto t0 = ProgressBar::Clock::now();
  EXPECT_EQ(bar.Frame(0, t0), "\rUp [....]   0.00%  0 B / 100 B  --/s  left --\033[K");
  // Every observation redraws, also an unchanged one.
  EXPECT_EQ(bar.Frame(0, t0 + milliseconds(10)).substr(0, 4), "\rUp ");
}

TEST(ProgressBarTest, PlainLinesAreThrottledButTheEndIsAlwaysPrinted) {
  ProgressBar bar("Up", 100, false);
  bar.set_plain_interval(seconds(2));
  auto t0 = ProgressBar::Clock::now();
  // The first line does not wait for the interval.
  EXPECT_EQ(bar.Frame(0, t0), "Up   0.00%  0 B / 100 B  --/s  left --\n");
  EXPECT_EQ(bar.Frame(10, t0 + seconds(1)), "") << "within the interval";
  // Exactly two seconds after the first line is enough. 10 bytes in 2 s is 5 B/s, so the other 90
  // take 18 s.
  EXPECT_EQ(bar.Frame(10, t0 + seconds(2)), "Up  10.00%  10 B / 100 B  5 B/s  left 18s\n");
  EXPECT_EQ(bar.Frame(10, t0 + seconds(5)), "") << "unchanged percentage";
  // 100 bytes in 5.001 s round to 20 B/s.
  EXPECT_EQ(bar.Frame(100, t0 + seconds(5) + milliseconds(1)),
            "Up 100.00%  100 B / 100 B  20 B/s  left 0s\n")
      << "the end comes through within the interval";
  EXPECT_EQ(bar.Frame(100, t0 + seconds(20)), "") << "once";
}

TEST(ProgressBarTest, BytesAndTheSendersRate) {
  const int64_t total = 64 << 20;
  ProgressBar bar("Uploading", total, /*terminal=*/true, /*bar_width=*/20);
  auto t0 = ProgressBar::Clock::now();
  // Bytes between part boundaries show as they are, not rounded to a part.
  EXPECT_EQ(bar.RenderBytes(0, 0, t0),
            "Uploading [....................]   0.00%  0 B / 64.0 MiB  --/s  left --");
  // 31.25% of 20 cells is 6.25, cut to 6. 20 MiB in 4 s is 5 MiB/s, and the 44 MiB left take 8.8
  // s, rounded to 9.
  EXPECT_EQ(bar.RenderBytes(20 << 20, 0, t0 + seconds(4)),
            "Uploading [######..............]  31.25%  20.0 MiB / 64.0 MiB  5.0 MiB/s  left 9s");
  // The sender's figure (its last few seconds) wins over the average here.
  EXPECT_EQ(bar.RenderBytes(24 << 20, 10 << 20, t0 + seconds(5)),
            "Uploading [#######.............]  37.50%  24.0 MiB / 64.0 MiB  10.0 MiB/s  left 4s");
  // Beyond the total (a part sent twice) and below zero are clamped.
  EXPECT_EQ(bar.RenderBytes(int64_t{65} << 20, 0, t0 + seconds(8)),
            "Uploading [####################] 100.00%  64.0 MiB / 64.0 MiB  8.0 MiB/s  left 0s");
  // Compares the label, bar and percentage, which are the first 42 characters.
  EXPECT_EQ(bar.RenderBytes(-1, 0, t0 + seconds(8)).substr(0, 42),
            "Uploading [....................]   0.00%  ");
}

TEST(ProgressBarTest, ByteFramesFollowTheRulesOfPercentFrames) {
  ProgressBar bar("Up", 100, false);
  bar.set_plain_interval(seconds(2));
  auto t0 = ProgressBar::Clock::now();
  EXPECT_EQ(bar.FrameBytes(0, 0, t0), "Up   0.00%  0 B / 100 B  --/s  left --\n");
  EXPECT_EQ(bar.FrameBytes(30, 0, t0 + seconds(1)), "");
  EXPECT_EQ(bar.FrameBytes(30, 0, t0 + seconds(3)), "Up  30.00%  30 B / 100 B  10 B/s  left 7s\n");
  // No time has passed since the last line, so only the rule for the first 100% lets this one
  // through.
  EXPECT_EQ(bar.FrameBytes(100, 0, t0 + seconds(3)),
            "Up 100.00%  100 B / 100 B  33 B/s  left 0s\n");
  ProgressBar term("Up", 100, true, 4);
  // The sender's rate gives a time left on the very first observation: 50 bytes at 25 B/s take 2
  // s.
  EXPECT_EQ(term.FrameBytes(50, 25, t0),
            "\rUp [##..]  50.00%  50 B / 100 B  25 B/s  left 2s\033[K");
}

}  // namespace
}  // namespace wukctl
