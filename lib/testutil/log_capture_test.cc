/*
 * Tests the capture against the real standard logger: what it keeps, at which threshold, from
 * several threads, and what the logger has back afterwards. The fatal case runs in a child
 * process, since it ends the process that logs.
 */
#include "lib/testutil/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"

namespace testutil {
namespace {

using logging::Level;
using ::testing::ElementsAre;

// Keeps what the logger writes to it.
class Recorder : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

TEST(LogCaptureTest, KeepsEntriesAndPutsTheLoggerBack) {
  auto& logger = logging::StandardLogger();
  auto recorder = std::make_shared<Recorder>();
  auto saved_output = logger.SetOutput(recorder);
  // A warning threshold would drop the debug and info entries below, so seeing them shows that the
  // capture lowered it.
  logger.SetLevel(Level::kWarning);
  {
    LogCapture logs;
    logging::Debugf("d %d", 1);
    logging::WithField("path", "/a").Errorf("open failed");
    logging::Infof("in %s", "x");
    EXPECT_THAT(logs.Texts(), ElementsAre("debug d 1", "error open failed", "info in x"));
    ASSERT_EQ(logs.At(Level::kError).size(), 1u);
    EXPECT_EQ(logs.At(Level::kError)[0].fields, (logging::Fields{{"path", "/a"}}));
    EXPECT_THAT(logs.Messages(Level::kInfo), ElementsAre("in x"));
    EXPECT_TRUE(logs.Has(Level::kError, "open failed"));
    EXPECT_FALSE(logs.Has(Level::kInfo, "open failed"));
    // Matches inside "in x", which shows that a part of a message is enough.
    EXPECT_TRUE(logs.Contains("n x"));
    logs.Clear();
    EXPECT_TRUE(logs.Lines().empty());
  }
  // Nothing logged during the capture may have reached the output that was set before it.
  EXPECT_TRUE(recorder->lines.empty());
  // Afterwards: the threshold and the output from before.
  EXPECT_EQ(logger.GetLevel(), Level::kWarning);
  logging::Infof("dropped");
  logging::Warnf("kept");
  ASSERT_EQ(recorder->lines.size(), 1u);
  // The level= and msg= form shows that the earlier formatter is back too, not just the output.
  EXPECT_NE(recorder->lines[0].find("level=warning msg=kept"), std::string::npos);
  // The logger is shared by the whole process, so later tests must not be left with this recorder.
  logger.SetOutput(saved_output);
  logger.SetLevel(Level::kInfo);
}

TEST(LogCaptureTest, ThresholdCanBeGiven) {
  LogCapture logs(Level::kInfo);
  logging::Debugf("not kept");
  logging::Infof("kept");
  EXPECT_THAT(logs.Texts(), ElementsAre("info kept"));
}

TEST(LogCaptureTest, EntriesFromOtherThreads) {
  LogCapture logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) logging::Infof("t%d %d", t, i);
    });
  }
  // The threads are joined before counting, so all 4 x 100 entries are in; a lost one would give
  // fewer than 400.
  for (auto& th : threads) th.join();
  EXPECT_EQ(logs.Messages(Level::kInfo).size(), 400u);
}

TEST(LogCaptureDeathTest, FatalLineReachesStandardError) {
  // The fields are given as b, a but expected as a, b, so they arrive sorted by key. The bars are
  // escaped because the pattern is a regular expression.
  EXPECT_EXIT(
      {
        LogCapture logs;
        logging::WithFields({{"b", 2}, {"a", "x"}}).Fatalf("Cannot go on: %s", "why");
      },
      ::testing::ExitedWithCode(1), "fatal\\|Cannot go on: why\\|a=x\\|b=2\n");
}

}  // namespace
}  // namespace testutil
