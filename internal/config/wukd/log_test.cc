/*
 * Runs the set-up steps on private loggers with a temporary directory as home, and checks the
 * boolean parser and the banner's values on their own. A recording writer takes the place of the
 * output before the switch, while standard output is captured and the log file read back, so a
 * test can tell which lines went where. The order of the steps shows in these places: the path
 * line stays with the old writer, and the file begins with the debug line or the banner.
 */
#include "internal/config/wukd/log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/log/rotating_writer.h"
#include "lib/testutil/temp_dir.h"

namespace wukd::config {
namespace {

namespace fs = std::filesystem;

// Stands in for standard error before the output switch.
class RecordingWriter : public logging::Writer {
 public:
  // The flag is what IsTerminal answers, which lets a test get the coloured form without a real
  // terminal.
  explicit RecordingWriter(bool terminal = false) : terminal_(terminal) {}
  base::Status Write(std::string_view line) override {
    // Copies the text, since the view need not outlive the call.
    lines.emplace_back(line);
    return {};
  }
  bool IsTerminal() const override { return terminal_; }
  std::vector<std::string> lines;

 private:
  bool terminal_;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // getline drops the line ends, and a file that cannot be opened gives an empty list, so a
  // missing log shows up as a wrong line count.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct SetupFixture : ::testing::Test {
  SetupFixture() {
    logger.SetOutput(stderr_writer);
    // A fatal entry would call this function, which turns it into a test failure.
    logger.SetExitFunc([](int) { ADD_FAILURE() << "no set-up step is fatal"; });
  }
  std::string LogPath() const { return home.path() + "/.wuk/logs/wuk.log"; }

  // Declared before the logger and so destroyed after it: the directory outlasts the logger that
  // holds the file writer.
  testutil::TempDir home{"wukd-log-test-"};
  logging::Logger logger;
  std::shared_ptr<RecordingWriter> stderr_writer = std::make_shared<RecordingWriter>();
};

TEST(ParseBoolTest, AcceptsExactlyTheBooleanSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBool(s), false) << s;
  }
  // Near misses: mixed case, blanks around a valid spelling, and other words for yes and no.
  // parseBool neither trims nor folds case.
  for (const char* s : {"", "yes", "on", "no", "off", "tRUE", "TRue", " 1", "1 ", "2", "y"}) {
    // has_value tells text that cannot be read from text that reads as false, a difference
    // setupLogLevel does not make.
    EXPECT_FALSE(parseBool(s).has_value()) << s;
  }
}

TEST_F(SetupFixture, DebugLevelFromWukDebug) {
  struct Case {
    const char* value;
    bool debug;
  } cases[] = {
      {"1", true},      {"t", true},    {"TRUE", true},   {"True", true},
      {"true", true},   {"yes", false}, {"on", false},    {"", false},
      {nullptr, false}, {"0", false},   {"false", false}, {"debug", false},
  };
  for (const auto& c : cases) {
    // A fresh logger for each case, so that no level or line carries over from the one before.
    logging::Logger l;
    auto out = std::make_shared<RecordingWriter>();
    l.SetOutput(out);
    setupLogLevel(l, c.value);
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(l.GetLevel(), c.debug ? logging::Level::kDebug : logging::Level::kInfo) << shown;
    if (c.debug) {
      ASSERT_EQ(out->lines.size(), 1u) << shown;
      EXPECT_NE(out->lines[0].find("level=debug msg=\"Enable wukd debug mode\""),
                std::string::npos);
    } else {
      // Falling back to info is silent, even for a value such as "yes" that is no boolean.
      EXPECT_TRUE(out->lines.empty()) << shown;
    }
  }
}

TEST_F(SetupFixture, OutputGoesToStdoutAndTheFileAfterThePathLine) {
  ::testing::internal::CaptureStdout();
  setupLogOutput(logger, home.path());
  logging::Entry(logger).Infof("after the switch");
  std::string out = ::testing::internal::GetCapturedStdout();

  // Exactly one line: the path line came before the switch, and "after the switch" no longer
  // reaches the old writer.
  ASSERT_EQ(stderr_writer->lines.size(), 1u);
  EXPECT_NE(stderr_writer->lines[0].find("level=info msg=\"Log file path: " + LogPath() + "\""),
            std::string::npos)
      << stderr_writer->lines[0];
  EXPECT_NE(out.find("msg=\"after the switch\""), std::string::npos) << out;
  auto file = ReadLines(LogPath());
  ASSERT_EQ(file.size(), 1u) << "the path line stays out of the file";
  EXPECT_NE(file[0].find("msg=\"after the switch\""), std::string::npos);
}

TEST_F(SetupFixture, NoFileBeforeTheFirstLineAfterTheSwitch) {
  setupLogOutput(logger, home.path());
  // The path line went to the old output, so the rotating writer has had nothing to write and has
  // made no directory.
  EXPECT_FALSE(fs::exists(home.path() + "/.wuk"));
}

TEST_F(SetupFixture, WukAndLogDirectoriesAndTheFileArePrivate) {
  // .wuk also holds the user's tool's configuration and its token.
  mode_t old = ::umask(022);
  ::testing::internal::CaptureStdout();
  // Under the umask of 022 a directory asked for with 0777 would come out as 0755 and a file asked
  // for with 0666 as 0644. The private modes checked below must therefore come from the set-up
  // itself.
  setupLogOutput(logger, home.path());
  logging::Entry(logger).Infof("first");
  ::testing::internal::GetCapturedStdout();
  ::umask(old);
  auto mode = [](const std::string& p) {
    // The mask keeps the set-id and sticky bits as well, so a stray one would fail the comparison.
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
  };
  EXPECT_EQ(mode(home.path() + "/.wuk"), 0700u);
  EXPECT_EQ(mode(home.path() + "/.wuk/logs"), 0700u);
  EXPECT_EQ(mode(LogPath()), 0600u);
}

TEST_F(SetupFixture, DirectoriesOpenToOthersKeepTheirModeAndAreNotedOnce) {
  fs::create_directories(home.path() + "/.wuk/logs");
  // Set explicitly because the modes create_directories gives depend on the umask.
  fs::permissions(home.path() + "/.wuk", fs::perms(0755));
  fs::permissions(home.path() + "/.wuk/logs", fs::perms(0755));
  ::testing::internal::CaptureStdout();
  // "0" keeps the level at info, which still lets warnings through.
  SetupLog(logger, home.path(), "0");
  // One more line after the set-up shows that the notes are not repeated with later writes.
  logging::Entry(logger).Infof("later");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs::status(home.path() + "/.wuk").permissions() & fs::perms::all, fs::perms(0755));
  auto file = ReadLines(LogPath());
  std::vector<std::string> notes;
  for (const auto& line : file) {
    if (line.find("level=warning") != std::string::npos) notes.push_back(line);
  }
  // One note for each of the two directories, the inner one first, as noteOpenLogDirs walks
  // upwards from the file.
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(file);
  EXPECT_NE(notes[0].find("msg=\"Log directory: " + home.path() +
                          "/.wuk/logs is open to other accounts (mode 0755)\""),
            std::string::npos)
      << notes[0];
  EXPECT_NE(notes[1].find("msg=\"Log directory: " + home.path() +
                          "/.wuk is open to other accounts (mode 0755)\""),
            std::string::npos)
      << notes[1];
}

TEST_F(SetupFixture, WithoutAHomeTheFileIsUnderTheWorkingDirectory) {
  fs::path before = fs::current_path();
  // The path is relative and the file is opened at the first line written, so the working
  // directory must stay changed until "relative" has been logged.
  fs::current_path(home.path());
  ::testing::internal::CaptureStdout();
  setupLogOutput(logger, std::unexpected(base::Error("user: unknown userid 4242")));
  logging::Entry(logger).Infof("relative");
  ::testing::internal::GetCapturedStdout();
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in the wrong directory.
  fs::current_path(before);

  // The failed lookup is logged first, then the path built from ".", both on the old output.
  ASSERT_EQ(stderr_writer->lines.size(), 2u);
  EXPECT_NE(stderr_writer->lines[0].find(
                "level=error msg=\"Get current user failed: user: unknown userid 4242\""),
            std::string::npos)
      << stderr_writer->lines[0];
  EXPECT_NE(stderr_writer->lines[1].find("msg=\"Log file path: .wuk/logs/wuk.log\""),
            std::string::npos)
      << stderr_writer->lines[1];
  auto file = ReadLines(home.path() + "/.wuk/logs/wuk.log");
  ASSERT_EQ(file.size(), 1u);
  // A message of one plain word is written without quotes, unlike the longer ones in the other
  // tests.
  EXPECT_NE(file[0].find("msg=relative"), std::string::npos);
}

TEST_F(SetupFixture, WholeSetupWithDebugOn) {
  ::testing::internal::CaptureStdout();
  SetupLog(logger, home.path(), "1");
  std::string out = ::testing::internal::GetCapturedStdout();

  auto file = ReadLines(LogPath());
  // The debug line and the banner; the path line went to the old output.
  ASSERT_EQ(file.size(), 2u);
  // Written by the default formatter, which chose the plain form at its first
  // line (standard error here is no terminal).
  EXPECT_TRUE(std::regex_match(
      file[0], std::regex("time=\"[^\"]+\" level=debug msg=\"Enable wukd debug mode\"")))
      << file[0];
  // The fields come in the order of their names, not in the order logBanner gives them. The time
  // ends in Z or an offset, depending on the local time zone.
  std::regex banner(
      "time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" level=info "
      "msg=\"Wuk Initializing\" Arch=(amd64|arm64) Number of CPUs=[1-9]\\d* OS=linux "
      "Runtime Version=\"[^\"]+\"");
  EXPECT_TRUE(std::regex_match(file[1], banner)) << file[1];
  // ReadLines took the line ends off, so they are put back for the comparison.
  EXPECT_EQ(out, file[0] + "\n" + file[1] + "\n") << "standard output holds the same lines";
  EXPECT_EQ(logger.GetLevel(), logging::Level::kDebug);
}

TEST_F(SetupFixture, WholeSetupWithDebugOffWritesOnlyTheBanner) {
  ::testing::internal::CaptureStdout();
  // "yes" is not an accepted spelling, so it counts as off.
  SetupLog(logger, home.path(), "yes");
  ::testing::internal::GetCapturedStdout();
  auto file = ReadLines(LogPath());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_NE(file[0].find("msg=\"Wuk Initializing\""), std::string::npos);
  EXPECT_EQ(logger.GetLevel(), logging::Level::kInfo);
}

TEST_F(SetupFixture, OnATerminalTheEarlyLinesAreColouredAndTheBannerPlain) {
  logging::Logger l;
  auto terminal = std::make_shared<RecordingWriter>(true);
  l.SetOutput(terminal);
  ::testing::internal::CaptureStdout();
  SetupLog(l, home.path(), "true");
  ::testing::internal::GetCapturedStdout();

  // Only the path line was written while the terminal was the output.
  ASSERT_EQ(terminal->lines.size(), 1u);
  EXPECT_TRUE(terminal->lines[0].starts_with("\x1b[36mINFO\x1b[0m[0000] Log file path: "))
      << terminal->lines[0];
  auto file = ReadLines(LogPath());
  ASSERT_EQ(file.size(), 2u);
  // Coloured even in the file: the default formatter settled on the terminal form at the path line
  // and kept it after the switch.
  EXPECT_TRUE(file[0].starts_with("\x1b[37mDEBU\x1b[0m[0000] Enable wukd debug mode")) << file[0];
  // The banner goes through the formatter installed just before it, which does not inherit that
  // choice.
  EXPECT_TRUE(file[1].starts_with("time=\"")) << file[1];
}

TEST(BannerTest, FieldValues) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // Both sides read the same affinity mask, so running the test on fewer processors lowers both
  // counts alike.
  EXPECT_EQ(numCPU(), CPU_COUNT(&set));
#if defined(__x86_64__)
  EXPECT_EQ(targetArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(targetArch(), "arm64");
#endif
  EXPECT_EQ(targetOS(), "linux");
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(runtimeVersion(), std::string("g++ ") + __VERSION__);
#endif
}

}  // namespace
}  // namespace wukd::config
