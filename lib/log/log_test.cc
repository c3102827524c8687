/*
 * Checks how Logger and Entry filter, format and deliver lines, mostly by logging into an
 * in-memory writer and comparing the text it kept. The fixture replaces the exit function, so a
 * fatal line returns to the test; the death tests run a real exit in a child process. The writers
 * hold no lock, so the threaded tests lean on the logger to serialize calls and read the lines
 * only after joining.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"

namespace logging {
namespace {

// Keeps every line; fails on demand. Not locked: the logger must write from
// one thread at a time.
class RecordingWriter : public Writer {
 public:
  base::Status Write(std::string_view line) override {
    if (fail) return base::Fail("disk on fire");
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
  bool fail = false;
};

// Counts how often a message argument is turned into text.
struct CountingArg {
  std::atomic<int>* conversions;
  operator std::string() const {
    ++*conversions;
    return "x";
  }
};

struct LoggerFixture : ::testing::Test {
  // Default member initializers run before this body, so out already holds a writer when it is
  // passed on.
  LoggerFixture() {
    logger.SetOutput(out);
    logger.SetExitFunc([this](int code) { exits.push_back(code); });
  }
  Logger logger;
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::vector<int> exits;
};

TEST(LevelTest, Names) {
  const std::pair<Level, const char*> names[] = {
      {Level::kPanic, "panic"},     {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"}};
  for (const auto& [level, name] : names) EXPECT_EQ(LevelName(level), name);
}

// No level is set, so this relies on the default threshold: debug and trace are dropped, info
// passes. A dropped line must cost no conversion of its arguments; a written one converts exactly
// once.
TEST_F(LoggerFixture, ThresholdIsCheckedBeforeFormatting) {
  std::atomic<int> conversions = 0;
  CountingArg arg{&conversions};
  Entry e(logger);
  e.Debugf("debug %s", std::string(arg));  // converted by the caller: not counted below
  conversions = 0;
  e.Logf(Level::kDebug, "debug %v", arg);
  e.Tracef("trace %v", arg);
  EXPECT_EQ(conversions, 0);
  EXPECT_TRUE(out->lines.empty());
  e.Infof("info %v", arg);
  EXPECT_EQ(conversions, 1);
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_NE(out->lines[0].find("msg=\"info x\""), std::string::npos);
}

TEST_F(LoggerFixture, LevelsAtThreshold) {
  logger.SetLevel(Level::kWarning);
  EXPECT_EQ(logger.GetLevel(), Level::kWarning);
  EXPECT_TRUE(logger.IsLevelEnabled(Level::kError));
  EXPECT_TRUE(logger.IsLevelEnabled(Level::kWarning));
  EXPECT_FALSE(logger.IsLevelEnabled(Level::kInfo));
  logger.SetLevel(Level::kTrace);
  EXPECT_TRUE(logger.IsLevelEnabled(Level::kTrace));
}

TEST_F(LoggerFixture, OneWritePerLineWithFieldsInTextForm) {
  Entry e = Entry(logger).WithField("n", 42).WithFields(
      {{"ok", true}, {"ratio", 12.5}, {"err", base::Error("boom")}, {"nil", nullptr}});
  e.Errorf("failed %d", 3);
  ASSERT_EQ(out->lines.size(), 1u);
  // Fields come out sorted by key, not in the order added (n, ok, ratio, err). The null value
  // prints as a quoted <nil>, while boom stays bare.
  std::regex want(
      "time=\"[^\"]+\" level=error msg=\"failed 3\" err=boom n=42 nil=\"<nil>\" ok=true "
      "ratio=12.5\n");
  EXPECT_TRUE(std::regex_match(out->lines[0], want)) << out->lines[0];
}

// WithField leaves its source untouched, so one base can feed several entries. A key already
// present has its value replaced and is not listed twice.
TEST_F(LoggerFixture, AddingAFieldMakesANewEntry) {
  Entry base = Entry(logger).WithField("a", "1");
  Entry more = base.WithField("b", "2");
  Entry replaced = base.WithField("a", "3");
  EXPECT_EQ(base.fields(), (Fields{{"a", "1"}}));
  EXPECT_EQ(more.fields(), (Fields{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(replaced.fields(), (Fields{{"a", "3"}}));
}

// With the single destination failing, each lost line gets its own report: two lines, two reports.
// Clearing the flag is enough for the third to arrive.
TEST_F(LoggerFixture, FailedWriteIsReportedOnStandardError) {
  out->fail = true;
  ::testing::internal::CaptureStderr();
  Entry(logger).Infof("lost");
  Entry(logger).Infof("lost too");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, disk on fire\nFailed to write to log, disk on fire\n");
  out->fail = false;
  Entry(logger).Infof("back");  // logging goes on
  EXPECT_EQ(out->lines.size(), 1u);
}

// Here one destination of two still works. The first line reaches out, the failure is printed and
// also logged as an error line, and the second line brings no new report although file still
// fails. That makes three lines in out: message, report, message.
TEST_F(LoggerFixture, AFailingDestinationIsReportedOnceWhereLinesStillGo) {
  auto file = std::make_shared<RecordingWriter>();
  logger.SetOutput(std::make_shared<FanoutWriter>(std::vector<std::shared_ptr<Writer>>{out, file}));
  file->fail = true;
  ::testing::internal::CaptureStderr();
  Entry(logger).Infof("kept on standard output");
  Entry(logger).Infof("and this one");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to write to log, disk on fire\n");
  ASSERT_EQ(out->lines.size(), 3u);
  EXPECT_NE(out->lines[0].find("msg=\"kept on standard output\""), std::string::npos);
  EXPECT_NE(out->lines[1].find("level=error msg=\"Failed to write to log, disk on fire\""),
            std::string::npos)
      << out->lines[1];
  EXPECT_NE(out->lines[2].find("msg=\"and this one\""), std::string::npos);
  EXPECT_TRUE(file->lines.empty());
}

TEST_F(LoggerFixture, FatalWritesThenExitsWithStatusOne) {
  auto recording = std::make_shared<RecordingWriter>();
  logger.SetOutput(recording);
  // The check runs inside the exit function, since that is the moment that shows whether the line
  // was written before the exit or after it.
  logger.SetExitFunc([&](int code) {
    EXPECT_EQ(recording->lines.size(), 1u) << "line written before the exit";
    exits.push_back(code);
  });
  logger.Write(Level::kFatal, {}, "bye");
  EXPECT_EQ(exits, std::vector<int>{1});
  logger.Write(Level::kError, {}, "not fatal");
  EXPECT_EQ(exits, std::vector<int>{1});
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  // This style starts the test binary afresh for the child instead of only forking, which matters
  // once other threads may exist in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger logger;
        Entry(logger).WithField("addr", "127.0.0.1:1").Fatalf("Listen failed: %v", "boom");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Listen failed: boom\" addr=\"127.0.0.1:1\"");
  // Fatal ends the process even when its line is below the threshold.
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetLevel(Level::kPanic);
        Entry(logger).Fatalf("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
}

TEST(LoggerDeathTest, StandardLoggerFatalf) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logging::Fatalf("API server run failed: %v", base::Error("x")),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"API server run failed: x\"");
}

// Eight threads of 300 lines must leave 2400 whole lines. Each is matched from start to newline,
// so a torn or mixed line fails; one digit is enough for the thread field because t runs from 0 to
// 7.
TEST_F(LoggerFixture, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Entry e = Entry(logger).WithField("thread", t);
      for (int i = 0; i < kLines; ++i) e.Infof("line %d of a longer message", i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out->lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex want("time=\"[^\"]+\" level=info msg=\"line \\d+ of a longer message\" thread=\\d\n");
  for (const auto& line : out->lines) ASSERT_TRUE(std::regex_match(line, want)) << line;
}

TEST_F(LoggerFixture, BlocksStayTogetherWhileOtherThreadsLog) {
  constexpr int kBlocks = 50, kBlockLines = 20;
  std::vector<std::string> text;
  for (int i = 0; i < kBlockLines; ++i) text.push_back("trace line " + std::to_string(i));
  // The views point into text, so they are taken only once it is full: growing the vector would
  // move the strings.
  std::vector<std::string_view> block(text.begin(), text.end());
  std::atomic<bool> done = false;
  std::thread chatter([&] {
    while (!done) Entry(logger).Infof("chatter");
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // The default threshold drops debug lines logged through an Entry, yet these blocks are
      // expected in full, so WriteBlock does not filter them by level.
      for (int b = 0; b < kBlocks; ++b) logger.WriteBlock(Level::kDebug, {}, block);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  chatter.join();
  // Every "trace line 0" is followed by lines 1..19 of the same block.
  int blocks = 0;
  for (size_t i = 0; i < out->lines.size(); ++i) {
    if (out->lines[i].find("msg=\"trace line 0\"") == std::string::npos) continue;
    ++blocks;
    ASSERT_LE(i + kBlockLines, out->lines.size());
    for (int k = 1; k < kBlockLines; ++k) {
      ASSERT_NE(out->lines[i + k].find("msg=\"trace line " + std::to_string(k) + "\""),
                std::string::npos)
          << out->lines[i + k];
    }
  }
  // Four writers of 50 blocks make 200; without this count the loop would pass even if whole
  // blocks had gone missing.
  EXPECT_EQ(blocks, 4 * kBlocks);
}

// Holds its first write until released.
class HeldWriter : public Writer {
 public:
  base::Status Write(std::string_view line) override {
    // Only the first write finds lines empty, as it stores its line after the wait. A promise can
    // be set just once, so a second write let in during the hold would throw.
    if (lines.empty()) {
      entered.set_value();
      release.get_future().wait();
    }
    lines.emplace_back(line);
    return {};
  }
  std::promise<void> entered, release;
  std::vector<std::string> lines;
};

// While the first thread is stuck in the writer, the main thread must get through both calls to
// release it; if either waited, the test would hang. After the join all four lines are there in
// call order.
TEST_F(LoggerFixture, ACallerNeverWaitsForAnotherThreadsWrite) {
  auto held = std::make_shared<HeldWriter>();
  logger.SetOutput(held);
  std::thread first([&] { Entry(logger).Infof("first"); });
  // Without this wait, "second" could be the first write to arrive and would hang the main thread,
  // which alone can release it.
  held->entered.get_future().wait();
  // The first line's write hangs; these return at once all the same.
  Entry(logger).Infof("second");
  logger.WriteBlock(Level::kInfo, {}, {"third", "fourth"});
  held->release.set_value();
  first.join();
  ASSERT_EQ(held->lines.size(), 4u);
  const char* order[] = {"msg=first", "msg=second", "msg=third", "msg=fourth"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(held->lines[i].find(order[i]), std::string::npos) << held->lines[i];
  }
  // Whatever was formatted for the held output reached it before the swap.
  logger.SetOutput(out);
  EXPECT_EQ(held->lines.size(), 4u);
}

TEST_F(LoggerFixture, FormatterCanBeReplaced) {
  logger.SetFormatter(
      std::make_unique<TextFormatter>(TextFormatterOptions{.full_timestamp = true}));
  Entry(logger).Infof("m");
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_TRUE(out->lines[0].starts_with("time=\""));
}

// Writes "custom|MESSAGE".
class CustomFormatter : public Formatter {
 public:
  void Format(const Record& r, const Writer&, std::string& out) override {
    out.append("custom|").append(r.message).push_back('\n');
  }
};

TEST_F(LoggerFixture, ReplacedOutputAndFormatterComeBack) {
  auto other = std::make_shared<RecordingWriter>();
  // The setter returns the output it replaces, so a caller can swap one in for a while. In the end
  // other holds only m, in the custom form, and out only n.
  std::shared_ptr<Writer> previous_output = logger.SetOutput(other);
  EXPECT_EQ(previous_output, out);
  std::unique_ptr<Formatter> previous_form =
      logger.SetFormatter(std::make_unique<CustomFormatter>());
  ASSERT_NE(previous_form, nullptr);
  Entry(logger).Infof("m");

  // Put back: the next line has the first form and goes to the first output.
  logger.SetOutput(previous_output);
  logger.SetFormatter(std::move(previous_form));
  Entry(logger).Infof("n");
  EXPECT_EQ(other->lines, std::vector<std::string>{"custom|m\n"});
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_NE(out->lines[0].find("level=info msg=n"), std::string::npos) << out->lines[0];
}

}  // namespace
}  // namespace logging
