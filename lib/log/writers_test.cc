/*
 * Tests the fan-out with in-memory writers that can be made to fail, and the descriptor writer
 * with real pipes. The fan-out tests look at two things: which lines each destination received,
 * and which writes returned an error. The descriptor tests check the bytes that arrive, the error
 * text and the sharing of the standard stream writers.
 */
#include "lib/log/writers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace logging {
namespace {

// Keeps the lines it accepts; while fail is set it refuses them with an error and stores nothing.
// A test may switch fail between writes.
class FakeWriter : public Writer {
 public:
  explicit FakeWriter(std::string name = "fake", bool terminal = false)
      : name_(std::move(name)), terminal_(terminal) {}
  base::Status Write(std::string_view line) override {
    if (fail) return base::Fail("write " + name_ + ": broken pipe");
    lines.emplace_back(line);
    return {};
  }
  bool IsTerminal() const override { return terminal_; }
  std::vector<std::string> lines;
  bool fail = false;

 private:
  std::string name_;
  bool terminal_;
};

TEST(FanoutWriterTest, EveryDestinationTakesEveryLine) {
  auto a = std::make_shared<FakeWriter>();
  auto b = std::make_shared<FakeWriter>();
  FanoutWriter both({a, b});
  ASSERT_TRUE(both.Write("one\n"));
  ASSERT_TRUE(both.Write("two\n"));
  EXPECT_EQ(a->lines, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_EQ(b->lines, (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(FanoutWriterTest, AFailingDestinationIsReportedOnceAndMissesNothingElse) {
  auto out = std::make_shared<FakeWriter>("/dev/stdout");
  auto file = std::make_shared<FakeWriter>("wuk.log");
  FanoutWriter fan({out, file});
  // Each step: which destinations fail, and what the line's write returns.
  struct Step {
    bool out_fails, file_fails;
    const char* want_error;  // nullptr: success
  } steps[] = {
      {false, false, nullptr},
      {true, false, "write /dev/stdout: broken pipe"},  // starts to fail: reported
      {true, false, nullptr},                           // still failing: quiet
      {true, true, "write wuk.log: broken pipe"},       // the file starts too
      {true, true, nullptr},
      {false, true, nullptr},                           // standard output is back
      {true, false, "write /dev/stdout: broken pipe"},  // so its next failure counts again
      {false, false, nullptr},
      {true, true, "write /dev/stdout: broken pipe; write wuk.log: broken pipe"},
  };
  // A line is expected wherever that destination was working at the time, whatever the other one
  // did.
  std::vector<std::string> want_out, want_file;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    out->fail = s.out_fails;
    file->fail = s.file_fails;
    std::string line = "line " + std::to_string(i) + "\n";
    if (!s.out_fails) want_out.push_back(line);
    if (!s.file_fails) want_file.push_back(line);
    auto st = fan.Write(line);
    if (s.want_error) {
      // Stops the test here on an unexpected success, before error() is read.
      ASSERT_FALSE(st) << "step " << i;
      EXPECT_EQ(st.error().text(), s.want_error) << "step " << i;
    } else {
      EXPECT_TRUE(st) << "step " << i << ": " << st.error().text();
    }
  }
  EXPECT_EQ(out->lines, want_out);
  EXPECT_EQ(file->lines, want_file);
}

TEST(FanoutWriterTest, NeverATerminal) {
  // The destination itself claims to be a terminal, yet the fan-out must not.
  FanoutWriter fan({std::make_shared<FakeWriter>("tty", true)});
  EXPECT_FALSE(fan.IsTerminal());
}

TEST(FdWriterTest, WritesWholeLineToPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1], "pipe");
  EXPECT_FALSE(w.IsTerminal());
  ASSERT_TRUE(w.Write("hello\n"));
  char buf[16];
  // The line is 6 bytes and the buffer holds 16, so surplus bytes would show in the count.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "hello\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FdWriterTest, ErrorNamesTheDestination) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Both ends are closed by now, so the descriptor number is no longer open and write fails with
  // EBADF.
  FdWriter w(fds[1], "/dev/stdout");
  auto st = w.Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/stdout: bad file descriptor");
}

TEST(FdWriterTest, StandardStreamsAreShared) {
  // Equality of shared_ptrs compares the stored pointers, so this checks for the same instance,
  // not for equal content.
  EXPECT_EQ(StdoutWriter(), StdoutWriter());
  EXPECT_EQ(StderrWriter(), StderrWriter());
  EXPECT_NE(StdoutWriter(), StderrWriter());
}

}  // namespace
}  // namespace logging
