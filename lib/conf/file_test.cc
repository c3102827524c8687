/*
 * Runs FileSource and ReadFile against real files, links, a FIFO and devices. The fixture gives
 * each test a temporary directory and a helper that writes files there, and LineParser stands in
 * as a small parser that can be made to fail. Error texts are compared whole, because they carry
 * the path and the cause; reasons are checked separately.
 */
#include "lib/conf/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/testutil/temp_dir.h"

namespace conf {
namespace {

// Reads "k=v" lines; fails on any other line.
class LineParser : public Parser {
 public:
  // The last line needs no newline: when none is found, the line takes all that is left and bytes
  // becomes empty, which ends the loop. The key stops at the first "=", so "b=x=y" gives b the
  // value "x=y".
  base::Result<Map> Unmarshal(std::string_view bytes) const override {
    Map m = Map::object();
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view line = bytes.substr(0, nl);
      bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return base::Fail("bad line");
      m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return m;
  }
  // Needed only to complete the interface; FileSource calls nothing but Unmarshal.
  base::Result<std::string> Marshal(const Map&) const override { return std::string(); }
};

class FileSourceTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& body) {
    std::string p = tmp_.Path(name);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it.
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  // Must stay above dir_, which is initialised from it.
  testutil::TempDir tmp_{"conf-file-test-"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileSourceTest, ReadsThroughTheParser) {
  std::string p = Write("c", "a=1\nb=x=y");
  // The temporary parser lives until the end of the full expression, so it is still there when
  // Read uses the pointer that FileSource keeps.
  auto m = FileSource(p, LineParser()).Read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, Map::parse(R"({"a": "1", "b": "x=y"})"));
}

TEST_F(FileSourceTest, ParserErrorsPassUnchanged) {
  std::string p = Write("c", "junk");
  auto m = FileSource(p, LineParser()).Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "bad line");
}

TEST_F(FileSourceTest, SystemErrorsNameThePath) {
  auto missing = FileSource(dir_ + "/none", LineParser()).Read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none: no such file or directory");

  // Here the open succeeds and the refusal comes later, hence "read" in the text where the missing
  // file has "open".
  auto isdir = FileSource(dir_, LineParser()).Read();
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(FileSourceTest, ParserErrorsAreMarked) {
  std::string p = Write("c", "junk");
  auto m = FileSource(p, LineParser()).Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().reason(), kParseFailed);
}

TEST_F(FileSourceTest, OnlyRegularFilesWithinTheBound) {
  const std::string fifo = tmp_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = tmp_.Path("zero");
  ASSERT_EQ(::symlink("/dev/null", tmp_.Path("null").c_str()), 0);
  // The links show that the check looks at what a link leads to, not at the link itself.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // 2 << 20 is 2097152 bytes, twice the bound of 1 << 20 (1048576) used below.
  const std::string big = Write("big", std::string(2 << 20, 'x'));
  struct Case {
    std::string path;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Opened without waiting for a writer.
      {fifo, "read " + fifo + ": not a regular file (a FIFO)", kNotRegularFile},
      {zero, "read " + zero + ": not a regular file (a character device)", kNotRegularFile},
      {tmp_.Path("null"), "read " + tmp_.Path("null") + ": not a regular file (a character device)",
       kNotRegularFile},
      {big, "read " + big + ": file too large: 2097152 bytes, more than 1048576", kFileTooLarge},
      {"/proc/self/maps", "read /proc/self/maps: file too large: more than 16 bytes",
       kFileTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Files in /proc report a size of 0, so this one passes the first check and is caught only
    // while being read. That is why its expected text gives no actual size. The bound of 16 bytes
    // is small enough for any process's map to exceed it.
    auto m = FileSource(c.path, LineParser(), c.path == "/proc/self/maps" ? 16 : 1 << 20).Read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.text);
    EXPECT_EQ(m.error().reason(), c.reason);
  }
}

// The bound is inclusive: the 100-byte body is read with a bound of 100 and refused with 99.
TEST_F(FileSourceTest, ALinkToARegularFileAndAFileAtTheBoundAreRead) {
  const std::string body = "a=" + std::string(98, 'y');  // 100 bytes
  const std::string target = Write("target", body);
  const std::string link = tmp_.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto m = FileSource(link, LineParser(), body.size()).Read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, Map::parse(R"({"a": ")" + std::string(98, 'y') + R"("})"));
  auto over = FileSource(link, LineParser(), body.size() - 1).Read();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().reason(), kFileTooLarge);
}

TEST_F(FileSourceTest, ReadsLargeFilesWhole) {
  // More than three full buffers of 65536 bytes (196608 in all), so the content has to be put
  // together from several reads.
  std::string body(200000, 'x');
  std::string p = Write("big", body);
  auto got = ReadFile(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body);
}

}  // namespace
}  // namespace conf
