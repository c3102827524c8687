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
  base::Result<std::string> Marshal(const Map&) const override { return std::string(); }
};

class FileSourceTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& body) {
    std::string p = tmp_.Path(name);
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  testutil::TempDir tmp_{"conf-file-test-"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileSourceTest, ReadsThroughTheParser) {
  std::string p = Write("c", "a=1\nb=x=y");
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

  auto isdir = FileSource(dir_, LineParser()).Read();
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(FileSourceTest, ReadsLargeFilesWhole) {
  std::string body(200000, 'x');
  std::string p = Write("big", body);
  auto got = ReadFile(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body);
}

}  // namespace
}  // namespace conf
