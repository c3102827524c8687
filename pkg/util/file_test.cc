#include "pkg/util/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace wukd::util {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wukd-file-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// The digest as coreutils computes it, for an independent reference.
std::string sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

TEST_F(FileTest, KnownDigests) {
  auto empty = CalSha256AndSize(write("empty", ""));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->first, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->second, 0);

  auto abc = CalSha256AndSize(write("abc", "abc"));
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->second, 3);
}

TEST_F(FileTest, LargerThanTheReadBuffer) {
  std::string content(3 * (1 << 20) + 7, '\0');
  std::mt19937 rng(42);
  for (auto& c : content) c = static_cast<char>(rng());
  std::string path = write("big", content);
  auto r = CalSha256AndSize(path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, sha256sum(path));
  EXPECT_EQ(r->second, static_cast<int64_t>(content.size()));
}

TEST_F(FileTest, Errors) {
  auto missing = CalSha256AndSize(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open file: open " + dir_ + "/missing: no such file or directory");

  auto directory = CalSha256AndSize(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read file: read " + dir_ + ": is a directory");

  if (::geteuid() != 0) {
    std::string locked = write("locked", "x");
    fs::permissions(locked, fs::perms::none);
    auto denied = CalSha256AndSize(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "open file: open " + locked + ": permission denied");
  }
}

TEST_F(FileTest, ReportsTheBytesReadAsItGoes) {
  std::string content(3 * (1 << 20) + 7, 'x');
  std::string path = write("progress", content);
  std::vector<int64_t> seen;
  auto r = CalSha256AndSize(path, [&](int64_t done) { seen.push_back(done); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, sha256sum(path));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0);
  EXPECT_EQ(seen.back(), static_cast<int64_t>(content.size()));
}

}  // namespace
}  // namespace wukd::util
