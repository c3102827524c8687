/*
 * Holds the digest, the file identity, the block checksums and the CRC32C routines to references
 * obtained apart from them: fixed digests, the sha256sum tool, stat(2) and a CRC worked out bit by
 * bit. The file tests write their inputs into the fixture's temporary directory, hash them by path
 * and compare. Paths that might block a read are hashed in a forked child under an alarm. Random
 * contents come from generators with fixed seeds, so a failing run can be repeated with the same
 * bytes.
 */
#include "pkg/util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "lib/testutil/shell.h"
#include "lib/testutil/temp_dir.h"
#include "pkg/util/crc32c_interleaved.h"

namespace wukd::util {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, flushed and closed at the end of this statement, so the whole
    // content is in the file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // value from this one.
  testutil::TempDir tmp_{"wukd-file-"};
  const std::string dir_ = tmp_.path();
};

// The digest as coreutils computes it, for an independent reference.
std::string sha256sum(const std::string& path) {
  // The tool prints the digest first and the file name after it; the first 64 characters are the
  // hex digits.
  return testutil::RunShell("sha256sum " + testutil::ShellQuote(path)).output.substr(0, 64);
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
  // 3,145,735 bytes: seven more than a whole number of MiB, so reading in MiB-sized pieces ends on
  // a short one.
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

  // Root may open a file whatever its permission bits say, so the denied case holds only for other
  // users.
  if (::geteuid() != 0) {
    std::string locked = write("locked", "x");
    fs::permissions(locked, fs::perms::none);
    auto denied = CalSha256AndSize(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "open file: open " + locked + ": permission denied");
  }
}

// Runs HashFile in a child process that an alarm ends after five seconds, so a
// digest that blocks or never ends fails the test instead of hanging it.
// Returns the error text, "sha256 <hex>" on success, or "timed out".
std::string hashInChild(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither goes on with the remaining tests nor flushes
  // output buffers copied from the parent.
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(5);
    auto r = HashFile(path);
    std::string out = r ? "sha256 " + r->sha256 : r.error().text();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own copy of the write end by now; otherwise the read loop would
  // never see the end of the pipe. Reading comes before waitpid, so a child with much to write
  // cannot get stuck on a full pipe while the parent waits for it.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGALRM ends the child by its default action, which shows here as death by a signal. Another
  // fatal signal would give the same text.
  if (WIFSIGNALED(status)) return "timed out";
  return out;
}

TEST_F(FileTest, OnlyRegularFilesAreRead) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = dir_ + "/sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding creates the socket's file. Opening that file fails in open() itself with ENXIO, which
  // is why its row expects the system's reason and not the text of the regular file check.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    const char* what;
    std::string path;
    std::string want;
  } cases[] = {
      // A FIFO without a writer would block the open; /dev/zero would never end.
      {"fifo", fifo, "open file: open " + fifo + ": not a regular file"},
      {"endless device", "/dev/zero", "open file: open /dev/zero: not a regular file"},
      {"empty device", "/dev/null", "open file: open /dev/null: not a regular file"},
      {"directory", dir_, "open file: open " + dir_ + ": not a regular file"},
      {"socket", sock, "open file: open " + sock + ": no such device or address"},
      {"link to a regular file", "", ""},
  };
  std::string target = write("target", "abc");
  std::string link = dir_ + "/link";
  fs::create_symlink(target, link);
  // Row 5 is the last one, left blank in the table because the link did not exist yet. A row added
  // or moved above it must change this index too.
  cases[5].path = link;
  cases[5].want = "sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const auto& c : cases) {
    EXPECT_EQ(hashInChild(c.path), c.want) << c.what;
  }
  ::close(s);
}

TEST_F(FileTest, IdentityComesFromTheHashedFile) {
  std::string path = write("id", "first version");
  auto d = HashFile(path);
  ASSERT_TRUE(d) << d.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(d->identity.device, st.st_dev);
  EXPECT_EQ(d->identity.inode, st.st_ino);
  // "first version" is 13 bytes long.
  EXPECT_EQ(d->identity.size, 13);
  EXPECT_EQ(d->size, 13);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  EXPECT_EQ(d->identity.mtimeNs, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(d->identity.ctimeNs, st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(StatIdentity(path), d->identity);

  // Each kind of change shows in the identity.
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {{"rewritten in place, same size",
                [&] {
                  // Opening for both input and output does not truncate, so five of the 13 bytes
                  // are replaced while size and inode stay the same; only the times can tell.
                  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                  f << "FIRST";
                }},
               {"rewritten in place, modification time put back",
                [&] {
                  struct stat old {};
                  ASSERT_EQ(::stat(path.c_str(), &old), 0);
                  std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "again";
                  // utimensat takes the access time first, then the modification time. With the
                  // old modification time back, and size and inode unchanged, the change time is
                  // all that differs.
                  const struct timespec times[2] = {old.st_atim, old.st_mtim};
                  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                }},
               {"grown", [&] { std::ofstream(path, std::ios::app) << "!"; }},
               {"replaced by another file", [&] {
                  // Both files exist until the rename, so their inodes differ. The size also goes
                  // from 14 back to 13, as the case before added a byte.
                  std::string other = write("other", "first version");
                  fs::rename(other, path);
                }}};
  // The cases run in order on the same path, each starting from what the one before left, so the
  // identity to compare with is taken afresh every time.
  for (const auto& c : cases) {
    auto before = StatIdentity(path);
    ASSERT_TRUE(before);
    // Past the file system's timestamp granularity.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change();
    auto after = StatIdentity(path);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before) << c.what;
  }
  // A record from before change times were kept matches on the rest.
  auto now = StatIdentity(path);
  ASSERT_TRUE(now);
  FileIdentity unknownChange = *now;
  unknownChange.ctimeNs = 0;
  EXPECT_EQ(unknownChange, *now);
  // A zero change time excuses only the change time: a difference of one nanosecond in the
  // modification time still counts.
  unknownChange.mtimeNs += 1;
  EXPECT_NE(unknownChange, *now);

  auto missing = StatIdentity(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + dir_ + "/missing: no such file or directory");
}

TEST(Crc32cTest, StandardValueAndChaining) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  // The result of one call goes into the next as it is; the inversions at start and end happen
  // inside the function.
  EXPECT_EQ(Crc32c("56789", 5, Crc32c("1234", 4)), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
}

// The definition, a bit at a time, to hold the fast paths to.
uint32_t crc32cBitwise(const char* data, size_t n, uint32_t crc) {
  // The register starts as the inverse of `crc` and is inverted again on return, so in a chain the
  // two cancel at the seam and the next call resumes with the same register.
  uint32_t reg = ~crc;
  for (size_t i = 0; i < n; ++i) {
    // Without the cast a byte such as 0xff could be a negative char, and its sign extension would
    // flip the upper 24 bits as well.
    reg ^= static_cast<unsigned char>(data[i]);
    // The mask 0 - (reg & 1) is all ones when the bit shifted out is 1 and zero otherwise, so the
    // polynomial is applied without a branch. A register of 1 becomes 0x82F63B78, one of 2 becomes
    // 1.
    for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ (0x82F63B78u & (0u - (reg & 1u)));
  }
  return ~reg;
}

// Long ranges of cached bytes take the interleaved path where the processor
// has it (whole chunks, the rest by ISA-L): every length around a chunk's, at
// every alignment, from a start value and chained, the same as Crc32c's.
TEST(Crc32cTest, LongRangesAgreeWithTheDefinition) {
  constexpr size_t kChunk = kInterleavedCrc32cChunk;
  // The 64 spare bytes leave room for the offsets: the furthest range ends at 13 + 3 * kChunk + 8,
  // which is 21 past the third chunk.
  std::string data(3 * kChunk + 64, '\0');
  std::mt19937 gen(7);
  for (auto& c : data) c = static_cast<char>(gen());
  for (size_t n : {kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 13, 3 * kChunk + 8}) {
    for (size_t offset : {0, 1, 3, 8, 13}) {
      const char* p = data.data() + offset;
      SCOPED_TRACE(::testing::Message() << n << " bytes at " << offset);
      const uint32_t want = crc32cBitwise(p, n, 0);
      EXPECT_EQ(Crc32cOfCachedBytes(p, n), want);
      EXPECT_EQ(Crc32c(p, n), want);
      EXPECT_EQ(Crc32cOfCachedBytes(p, n, 0x12345678u), crc32cBitwise(p, n, 0x12345678u));
      // Cutting at a third hands the second call a start value other than 0 and, in general,
      // another alignment than the first.
      const size_t cut = n / 3;
      EXPECT_EQ(Crc32cOfCachedBytes(p + cut, n - cut, Crc32cOfCachedBytes(p, cut)), want);
    }
  }
  // All ones and all zeros: no special case in the folding.
  for (char fill : {'\0', '\xff'}) {
    std::string same(2 * kChunk, fill);
    EXPECT_EQ(Crc32cOfCachedBytes(same.data(), same.size()),
              crc32cBitwise(same.data(), same.size(), 0));
  }
}

TEST_F(FileTest, BlockChecksumsCoverEveryBlockOfTheHashedBytes) {
  for (int64_t size : {int64_t{0}, int64_t{1000}, kChecksumBlock, 5 * kChecksumBlock + 7}) {
    std::string content(static_cast<size_t>(size), '\0');
    std::mt19937 gen(static_cast<unsigned>(size));
    for (auto& c : content) c = static_cast<char>(gen());
    std::string path = write("blocks" + std::to_string(size), content);
    auto d = HashFile(path);
    ASSERT_TRUE(d) << d.error().text();
    // Rounds up: 0 bytes give 0 blocks, 1000 and 1048576 give 1, and 5242887 give 6.
    size_t want = static_cast<size_t>((size + kChecksumBlock - 1) / kChecksumBlock);
    // Has to stop the test on a mismatch, as the loop below indexes the vector up to `want`.
    ASSERT_EQ(d->blockCrc32c.size(), want) << size;
    for (size_t b = 0; b < want; ++b) {
      size_t from = b * static_cast<size_t>(kChecksumBlock);
      // The last block takes what is left: of 5242887 bytes, block 5 starts at 5242880 and has 7.
      size_t n = std::min(content.size() - from, static_cast<size_t>(kChecksumBlock));
      EXPECT_EQ(d->blockCrc32c[b], Crc32c(content.data() + from, n)) << size << " block " << b;
    }
  }
}

TEST_F(FileTest, CancelledDigestStops) {
  std::string path = write("c", std::string(1 << 20, 'x'));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, yet the file still opens: the error comes from the reading step,
  // hence its "read file" prefix.
  cancel();
  auto r = HashFile(path, ctx.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read file: context canceled");
  // The kind has to survive the wrapping, so that callers can recognise a cancellation without
  // matching text.
  EXPECT_EQ(r.error().context_kind(), base::ContextKind::kCanceled);
}

TEST_F(FileTest, ReportsTheBytesReadAsItGoes) {
  std::string content(3 * (1 << 20) + 7, 'x');
  std::string path = write("progress", content);
  std::vector<int64_t> seen;
  // The callback runs on the calling thread, so `seen` needs no lock.
  auto r = CalSha256AndSize(path, [&](int64_t done) { seen.push_back(done); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, sha256sum(path));
  ASSERT_GE(seen.size(), 2u);
  // Equal neighbours pass too: the count may stand still between calls but must not go back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0);
  EXPECT_EQ(seen.back(), static_cast<int64_t>(content.size()));
}

}  // namespace
}  // namespace wukd::util
