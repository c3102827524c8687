/*
 * Reads files through ReadAhead and compares the bytes with those written, with one chunk, where
 * the reads happen inside Next(), and with several, where a thread reads ahead. The tests own the
 * descriptors: each ReadAhead is destroyed before its descriptor is closed, because the reader
 * thread may use it until the destructor has joined that thread.
 */
#include "pkg/util/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace wukd::util {
namespace {

namespace fs = std::filesystem;

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "wukd-readahead-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& content) {
    std::string path = dir_ + "/f" + std::to_string(files_++);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Everything ReadAhead gives for the file, checking each chunk's size.
  std::string readAll(const std::string& path, size_t chunk, int chunks) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::string out;
    {
      ReadAhead in(fd, chunk, chunks);
      for (;;) {
        auto c = in.Next();
        EXPECT_EQ(c.err, 0);
        if (c.size == 0 || c.err != 0) break;
        EXPECT_LE(c.size, chunk);
        out.append(c.data, c.size);
      }
      // After the end, the end again.
      auto again = in.Next();
      EXPECT_EQ(again.size, 0u);
      EXPECT_EQ(again.err, 0);
    }
    ::close(fd);
    return out;
  }

  std::string dir_;
  int files_ = 0;
};

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  // The fixed seed makes a shorter result a prefix of a longer one.
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(ReadAheadTest, GivesTheFileInOrder) {
  constexpr size_t kChunk = 4096;
  // For a whole number of chunks the last one is full, and the end shows only as an empty chunk
  // after it: 4096 bytes come as 4096, then 0. The 257 chunks go round eight slots 32 times, so
  // every slot is reused.
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk,
                      10 * kChunk + 17, 257 * kChunk}) {
    std::string content = randomBytes(size);
    std::string path = write(content);
    for (int chunks : {1, 2, 3, 8}) {
      EXPECT_EQ(readAll(path, kChunk, chunks), content) << size << " bytes, " << chunks;
    }
  }
}

TEST_F(ReadAheadTest, StartsAtTheDescriptorsOffset) {
  std::string content = randomBytes(50000);
  std::string path = write(content);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The reads go on from the descriptor's own position, so the first 1000 bytes must be absent
  // from the result.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  std::string out;
  {
    ReadAhead in(fd, 4096, 3);
    for (auto c = in.Next(); c.size > 0; c = in.Next()) out.append(c.data, c.size);
  }
  ::close(fd);
  EXPECT_EQ(out, content.substr(1000));
}

TEST_F(ReadAheadTest, AFailedReadEndsWithItsErrno) {
  // A directory opens for reading, but read() refuses it.
  for (int chunks : {1, 3}) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      ReadAhead in(fd, 4096, chunks);
      auto c = in.Next();
      EXPECT_EQ(c.err, EISDIR) << chunks;
      // The error is reported once; what follows looks like an ordinary end of file.
      auto after = in.Next();
      EXPECT_EQ(after.size, 0u);
      EXPECT_EQ(after.err, 0);
    }
    ::close(fd);
  }
}

TEST_F(ReadAheadTest, StoppingEarlyEndsTheReader) {
  // 256 chunks for three slots: the reader cannot finish on its own, so the destructor has to wake
  // it while it waits for a free slot or catch it between reads.
  std::string path = write(randomBytes(1 << 20));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 50; ++i) {
    // The previous reader moved the shared offset. It was joined at the end of its iteration, so
    // nothing moves the offset after this rewind.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    ReadAhead in(fd, 4096, 3);
    // Odd rounds destroy the object before a single chunk is taken.
    if (i % 2 == 0) {
      EXPECT_GT(in.Next().size, 0u);
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace wukd::util
