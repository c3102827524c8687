/*
 * Compares the output of TextFormatter and AppendRfc3339 with exact strings. Each test fixes the
 * time zone with ZoneScope, because the output uses local time, and formats the same instant,
 * kTime. The formatter tests pass a FakeWriter whose only role is to say whether it is a terminal.
 * A formatter keeps its first terminal answer, so each table case gets a new formatter, and one
 * test reuses a formatter on purpose to show that the answer sticks.
 */
#include "lib/log/text_formatter.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "lib/testutil/scoped_env.h"

namespace logging {
namespace {

using namespace std::chrono;

// Write discards the line and reports success; the tests read the text from Format's out string
// instead.
class FakeWriter : public Writer {
 public:
  explicit FakeWriter(bool terminal) : terminal_(terminal) {}
  base::Status Write(std::string_view) override { return {}; }
  bool IsTerminal() const override { return terminal_; }

 private:
  bool terminal_;
};

// Sets the process's time zone for the test's duration.
class ZoneScope {
 public:
  // localtime_r need not look at TZ itself, so tzset must follow the change.
  explicit ZoneScope(const char* tz) {
    env_.emplace().Set("TZ", tz);
    tzset();
  }
  ~ZoneScope() {
    env_.reset();  // TZ as before, then read again
    tzset();
  }

 private:
  // Optional so that the destructor can end it before the last tzset; a plain member would restore
  // TZ only after the destructor body, leaving this scope's zone loaded.
  std::optional<testutil::ScopedEnv> env_;
};

// 2023-04-11T03:27:24.5Z
const system_clock::time_point kTime =
    sys_days(year(2023) / 4 / 11) + hours(3) + minutes(27) + seconds(24) + milliseconds(500);

// Formats one record with a new formatter and a writer that is no terminal; the time since start
// is left out, as the plain form does not print it.
std::string Plain(Level level, std::string_view message, const Fields& fields) {
  TextFormatter f;
  FakeWriter w(false);
  std::string out;
  f.Format(Record{kTime, level, message, fields}, w, out);
  return out;
}

TEST(TextFormatterTest, Rfc3339Zones) {
  // POSIX TZ offsets count west of UTC as positive, so XST-8 is eight hours ahead and prints
  // +08:00. The half-hour zones check the minutes, and XST+3:30 also crosses into the day before:
  // 03:27 less 3:30 is 23:57.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2023-04-11T03:27:24Z"},          {"XST-8", "2023-04-11T11:27:24+08:00"},
      {"XST+5", "2023-04-10T22:27:24-05:00"},    {"XST-5:30", "2023-04-11T08:57:24+05:30"},
      {"XST+3:30", "2023-04-10T23:57:24-03:30"},
  };
  for (const auto& c : cases) {
    // Ends with each pass, so the next case starts from the original TZ.
    ZoneScope zone(c.tz);
    std::string out;
    AppendRfc3339(out, kTime);
    EXPECT_EQ(out, c.want) << c.tz;
  }
}

TEST(TextFormatterTest, PlainLines) {
  ZoneScope zone("XST-8");
  // The time is quoted because a colon is not among the bare characters.
  const std::string t = "time=\"2023-04-11T11:27:24+08:00\"";
  struct Case {
    Level level;
    std::string message;
    Fields fields;
    std::string want;
  } cases[] = {
      {Level::kInfo, "Start", {}, t + " level=info msg=Start\n"},
      {Level::kInfo, "", {{"k", "v"}}, t + " level=info k=v\n"},  // empty message: no msg key
      {Level::kWarning, "line\n", {}, t + " level=warning msg=\"line\\n\"\n"},
      {Level::kError,
       "Get upload id: x by: y",
       {{"empty", ""}},
       t + " level=error msg=\"Get upload id: x by: y\" empty=\n"},
      {Level::kDebug,
       "m",
       {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"a.b", "4"}},
       t + " level=debug msg=m B=3 a=1 a.b=4 b=2\n"},  // byte order: upper case first
      {Level::kTrace,
       "m",
       {{"addr", "127.0.0.1:80"}, {"eq", "a=b"}, {"u", "\xc3\xa9"}},
       t + " level=trace msg=m addr=\"127.0.0.1:80\" eq=\"a=b\" u=\"\xc3\xa9\"\n"},
      {Level::kFatal,
       "x",
       {{"Number of CPUs", "8"}},
       t + " level=fatal msg=x Number of CPUs=8\n"},  // keys never quoted
      {Level::kPanic,
       "x",
       {{"time", "t0"}, {"level", "l0"}, {"msg", "m0"}, {"g", "1"}},
       t + " level=panic msg=x fields.level=l0 fields.msg=m0 fields.time=t0 g=1\n"},
      // The moved field replaces one that already had the prefixed name.
      {Level::kInfo,
       "x",
       {{"msg", "new"}, {"fields.msg", "old"}, {"a", "1"}},
       t + " level=info msg=x a=1 fields.msg=new\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.level, c.message, c.fields), c.want);
}

// Field order comes from the bytes of the keys, not from the order in the initializer; keys with
// spaces stay bare while values with spaces are quoted.
TEST(TextFormatterTest, BannerShape) {
  ZoneScope zone("XST-8");
  Fields fields{{"Runtime Version", "g++ 12.2.0"},
                {"Number of CPUs", "8"},
                {"Arch", "amd64"},
                {"OS", "linux"}};
  EXPECT_EQ(Plain(Level::kInfo, "Wuk Initializing", fields),
            "time=\"2023-04-11T11:27:24+08:00\" level=info msg=\"Wuk Initializing\" Arch=amd64 "
            "Number of CPUs=8 OS=linux Runtime Version=\"g++ 12.2.0\"\n");
}

TEST(TextFormatterTest, ColouredOnTerminal) {
  ZoneScope zone("UTC0");
  // The expected lines spell out the padding: the first message has 35 characters, so 9 spaces
  // bring it to 44, and one separating space follows. Each field adds its own leading space, which
  // is why two spaces stand before the first coloured key when the message fills or is padded to
  // the column.
  struct Case {
    Level level;
    std::string message;
    Fields fields;
    seconds since;
    std::string want;
  } cases[] = {
      {Level::kInfo,
       "Log file path: /h/.wuk/logs/wuk.log",
       {},
       seconds(0),
       "\x1b[36mINFO\x1b[0m[0000] Log file path: /h/.wuk/logs/wuk.log" + std::string(9, ' ') +
           " \n"},
      {Level::kWarning,
       "w\n",
       {{"b", "x y"}, {"a", "1"}},
       seconds(12),
       "\x1b[33mWARN\x1b[0m[0012] w" + std::string(43, ' ') +
           "  \x1b[33ma\x1b[0m=1 \x1b[33mb\x1b[0m=\"x y\"\n"},
      {Level::kError,
       "",
       {},
       seconds(12345),
       "\x1b[31mERRO\x1b[0m[12345] " + std::string(44, ' ') + " \n"},
      {Level::kFatal,
       "f",
       {},
       seconds(1),
       "\x1b[31mFATA\x1b[0m[0001] f" + std::string(43, ' ') + " \n"},
      {Level::kPanic,
       "p",
       {},
       seconds(1),
       "\x1b[31mPANI\x1b[0m[0001] p" + std::string(43, ' ') + " \n"},
      {Level::kDebug,
       "Enable wukd debug mode",
       {},
       seconds(0),
       "\x1b[37mDEBU\x1b[0m[0000] Enable wukd debug mode" + std::string(22, ' ') + " \n"},
      {Level::kTrace,
       "t",
       {{"time", "x"}},
       seconds(0),
       "\x1b[37mTRAC\x1b[0m[0000] t" + std::string(43, ' ') + "  \x1b[37mfields.time\x1b[0m=x\n"},
      // The column counts characters, not bytes.
      {Level::kInfo,
       "caf\xc3\xa9",
       {},
       seconds(0),
       "\x1b[36mINFO\x1b[0m[0000] caf\xc3\xa9" + std::string(40, ' ') + " \n"},
      // A longer message is not cut.
      {Level::kInfo,
       std::string(50, 'm'),
       {},
       seconds(0),
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(50, 'm') + " \n"},
  };
  for (const auto& c : cases) {
    TextFormatter f;
    FakeWriter w(true);
    std::string out;
    f.Format(Record{kTime, c.level, c.message, c.fields, c.since}, w, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TextFormatterTest, FullTimestampInColouredForm) {
  ZoneScope zone("XST-8");
  TextFormatter f(TextFormatterOptions{.full_timestamp = true});
  FakeWriter w(true);
  std::string out;
  // The 3 seconds since start must not show; the brackets hold the time instead.
  f.Format(Record{kTime, Level::kInfo, "m", {}, seconds(3)}, w, out);
  EXPECT_EQ(out, "\x1b[36mINFO\x1b[0m[2023-04-11T11:27:24+08:00] m" + std::string(43, ' ') + " \n");
}

// Each block gives one formatter both writers in turn, so the second line shows which answer was
// kept: the first writer's, in either order.
TEST(TextFormatterTest, TerminalDecisionTakenOnceAtFirstEntry) {
  ZoneScope zone("UTC0");
  FakeWriter terminal(true), file(false);
  Fields none;
  {
    TextFormatter f;
    std::string first, second;
    f.Format(Record{kTime, Level::kInfo, "a", none}, terminal, first);
    f.Format(Record{kTime, Level::kInfo, "b", none}, file, second);
    EXPECT_TRUE(first.starts_with("\x1b[36mINFO"));
    EXPECT_TRUE(second.starts_with("\x1b[36mINFO")) << "coloured decision kept";
  }
  {
    TextFormatter f;
    std::string first, second;
    f.Format(Record{kTime, Level::kInfo, "a", none}, file, first);
    f.Format(Record{kTime, Level::kInfo, "b", none}, terminal, second);
    EXPECT_EQ(first, "time=\"2023-04-11T03:27:24Z\" level=info msg=a\n");
    EXPECT_EQ(second, "time=\"2023-04-11T03:27:24Z\" level=info msg=b\n") << "plain decision kept";
  }
}

// The option is read in the coloured form alone, so the plain line stays the same with it set.
TEST(TextFormatterTest, FullTimestampDoesNotChangePlainForm) {
  ZoneScope zone("UTC0");
  TextFormatter f(TextFormatterOptions{.full_timestamp = true});
  FakeWriter w(false);
  std::string out;
  Fields none;
  f.Format(Record{kTime, Level::kInfo, "m", none}, w, out);
  EXPECT_EQ(out, "time=\"2023-04-11T03:27:24Z\" level=info msg=m\n");
}

}  // namespace
}  // namespace logging
