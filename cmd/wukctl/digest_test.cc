/*
 * Checks Sha256File against published digests, against the openssl command and on paths that
 * cannot be read. Each test works in its own temporary directory, which the fixture creates before
 * it and removes after it.
 */
#include "cmd/wukctl/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace wukctl {
namespace {

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a string literal, because mkdtemp replaces the X characters in place
    // with the unique name.
    char tmpl[] = "/tmp/wukctl-digest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned and read.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The digest as the openssl command computes it, an independent reading.
  static std::string opensslDigest(const std::string& path) {
    // With -r the digest comes first on the line, before the file name, so the first 64 characters
    // are the 256 bits in hex. If the command cannot run, the result is empty and the comparison
    // fails.
    std::string cmd = "openssl dgst -sha256 -r '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {0};
    std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
    if (p) ::pclose(p);
    return out.substr(0, 64);
  }

  std::string dir_;
};

// The empty file matters as a case of its own: the read loop ends without hashing a byte, and the
// digest must still be the defined one for no input.
TEST_F(DigestTest, KnownVectors) {
  auto abc = Sha256File(write("abc", "abc"), nullptr);
  ASSERT_TRUE(abc.has_value());
  EXPECT_EQ(abc->sha256_hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->size, 3);
  auto empty = Sha256File(write("empty", ""), nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->sha256_hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->size, 0);
}

TEST_F(DigestTest, SeveralChunksWithProgress) {
  // Crosses the read size more than once and ends in a partial chunk.
  std::string content;
  // Varying numbers rather than one repeated byte, so that chunks hashed twice, skipped or swapped
  // would change the digest.
  for (int64_t i = 0; content.size() < (3u << 20) + 7; ++i)
    content += std::to_string(i * 7919) + ",";
  std::string path = write("big", content);
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto d = Sha256File(path, [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->sha256_hex, opensslDigest(path));
  EXPECT_EQ(d->size, static_cast<int64_t>(content.size()));
  // At least 3 MiB + 7 bytes, read at most 1 MiB at a time, need four reads or more. The exact
  // count stays open because a read may return less than asked.
  ASSERT_GE(calls.size(), 4u);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back().first, static_cast<int64_t>(content.size()));
  EXPECT_EQ(calls.back().second, static_cast<int64_t>(content.size()));
}

// The two paths fail at different steps: the missing file in open, the directory only in read,
// since Linux lets a directory be opened read-only. The expected texts name the step.
TEST_F(DigestTest, MissingFileAndDirectoryAreErrors) {
  auto missing = Sha256File(dir_ + "/nope", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope: No such file or directory");
  auto dir = Sha256File(dir_, nullptr);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace wukctl
