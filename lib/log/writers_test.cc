#include "lib/log/writers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace logging {
namespace {

class FakeWriter : public Writer {
 public:
  explicit FakeWriter(bool fail = false, bool terminal = false)
      : fail_(fail), terminal_(terminal) {}
  base::Status Write(std::string_view line) override {
    if (fail_) return base::Fail("write /dev/stdout: broken pipe");
    lines.emplace_back(line);
    return {};
  }
  bool IsTerminal() const override { return terminal_; }
  std::vector<std::string> lines;

 private:
  bool fail_, terminal_;
};

TEST(FanoutWriterTest, WritesInOrderAndStopsAtFirstFailure) {
  auto a = std::make_shared<FakeWriter>();
  auto b = std::make_shared<FakeWriter>();
  FanoutWriter both({a, b});
  ASSERT_TRUE(both.Write("one\n"));
  EXPECT_EQ(a->lines, std::vector<std::string>{"one\n"});
  EXPECT_EQ(b->lines, std::vector<std::string>{"one\n"});

  auto broken = std::make_shared<FakeWriter>(true);
  auto file = std::make_shared<FakeWriter>();
  FanoutWriter fan({broken, file});
  auto st = fan.Write("two\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/stdout: broken pipe");
  EXPECT_TRUE(file->lines.empty()) << "a failing first destination keeps the line out of the file";
}

TEST(FanoutWriterTest, NeverATerminal) {
  FanoutWriter fan({std::make_shared<FakeWriter>(false, true)});
  EXPECT_FALSE(fan.IsTerminal());
}

TEST(FdWriterTest, WritesWholeLineToPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1], "pipe");
  EXPECT_FALSE(w.IsTerminal());
  ASSERT_TRUE(w.Write("hello\n"));
  char buf[16];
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
  FdWriter w(fds[1], "/dev/stdout");
  auto st = w.Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/stdout: bad file descriptor");
}

TEST(FdWriterTest, StandardStreamsAreShared) {
  EXPECT_EQ(StdoutWriter(), StdoutWriter());
  EXPECT_EQ(StderrWriter(), StderrWriter());
  EXPECT_NE(StdoutWriter(), StderrWriter());
}

}  // namespace
}  // namespace logging
