/*
 * Runs RotatingWriter against real files in a temporary directory, with a clock the test sets, so
 * the backup names and age limits are known in advance. The first tests cover modes, size
 * boundaries and failures of opening; the CleanupTest group plants backups, triggers a pass
 * through a write and compares the names left. Clean-up runs on another thread, so those tests
 * call WaitForCleanup before they look.
 */
#include "lib/log/rotating_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/log/backup_name.h"
#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"
#include "lib/testutil/files.h"
#include "lib/testutil/temp_dir.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using namespace std::chrono;

constexpr int64_t kMax = 104857600;

// 2023-04-11T03:27:24.123Z
const system_clock::time_point kNow =
    sys_days(year(2023) / 4 / 11) + hours(3) + minutes(27) + seconds(24) + milliseconds(123);

// Sets the process-wide umask for one scope and puts the old one back, so a test's mask does not
// reach the next test even when an assertion returns early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string ReadFile(const std::string& path) { return testutil::ReadFile(path).value_or(""); }

// A sparse file of the given size, so the boundary tests need no real
// 100 MB of disk.
void MakeSparse(const std::string& path, int64_t size, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void Touch(const std::string& path) { std::ofstream(path) << "old\n"; }

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

mode_t Perm(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct RotatingWriterTest : ::testing::Test {
  RotatingWriterOptions Options(int64_t max = kMax) {
    RotatingWriterOptions o;
    o.filename = dir.path() + "/logs/wuk.log";
    o.max_size = max;
    // The lambda reads the fixture's now at each call, so advancing it reaches a writer that
    // already exists; the fixture must outlive that writer.
    o.clock = [this] { return system_clock::time_point(now); };
    return o;
  }
  std::string Log() const { return dir.path() + "/logs/wuk.log"; }
  std::string Logs() const { return dir.path() + "/logs"; }
  std::string Backup(system_clock::time_point t) const { return BackupName(Log(), t); }

  // Read by the clean-up thread as well.
  struct Clock {
    std::atomic<system_clock::time_point> t{kNow};
    operator system_clock::time_point() const { return t.load(); }
    void operator+=(system_clock::duration d) { t.store(t.load() + d); }
  };

  TempDir dir;
  Clock now;
};

TEST_F(RotatingWriterTest, CreatesDirectoryAndFileAtFirstWrite) {
  UmaskScope mask(022);
  RotatingWriter w(Options());
  EXPECT_FALSE(fs::exists(Logs())) << "nothing is opened before the first write";
  ASSERT_TRUE(w.Write("one\n"));
  ASSERT_TRUE(w.Write("two\n"));
  EXPECT_EQ(ReadFile(Log()), "one\ntwo\n");
  EXPECT_EQ(Perm(Logs()), 0700u);
  EXPECT_EQ(Perm(Log()), 0600u);
}

TEST_F(RotatingWriterTest, DirectoryAndFileArePrivateWhateverTheUmask) {
  for (mode_t m : {0000, 0077, 0277}) {
    // Removed so that each round makes both anew. Under 0277 plain creation would give 0500 and
    // 0400; the modes hold because the writer sets them again after creating.
    fs::remove_all(Logs());
    UmaskScope mask(m);
    RotatingWriter w(Options());
    ASSERT_TRUE(w.Write("one\n"));
    EXPECT_EQ(Perm(Logs()), 0700u) << std::oct << m;
    EXPECT_EQ(Perm(Log()), 0600u) << std::oct << m;
  }
}

TEST_F(RotatingWriterTest, MakesMissingParents) {
  UmaskScope mask(022);
  RotatingWriterOptions o = Options();
  o.filename = dir.path() + "/a/b/c/wuk.log";
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("x\n"));
  EXPECT_EQ(Perm(dir.path() + "/a"), 0700u);
  EXPECT_EQ(Perm(dir.path() + "/a/b/c"), 0700u);
  EXPECT_EQ(ReadFile(o.filename), "x\n");
}

// Three cases in one path: the directory that exists keeps 0755, the missing ones above the log
// directory take 0750, and the log directory is 0700 whatever the option says.
TEST_F(RotatingWriterTest, MissingParentsTakeTheirOwnMode) {
  UmaskScope mask(022);
  fs::create_directories(dir.path() + "/kept");
  fs::permissions(dir.path() + "/kept", fs::perms(0755));
  RotatingWriterOptions o = Options();
  o.filename = dir.path() + "/kept/a/b/logs/wuk.log";
  o.parent_dir_mode = 0750;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("x\n"));
  EXPECT_EQ(Perm(dir.path() + "/kept"), 0755u) << "an existing parent is left as it is";
  EXPECT_EQ(Perm(dir.path() + "/kept/a"), 0750u);
  EXPECT_EQ(Perm(dir.path() + "/kept/a/b"), 0750u);
  EXPECT_EQ(Perm(dir.path() + "/kept/a/b/logs"), 0700u);
  EXPECT_EQ(Perm(o.filename), 0600u);
}

TEST_F(RotatingWriterTest, AppendsToExistingFile) {
  fs::create_directories(Logs());
  fs::permissions(Logs(), fs::perms(0755));
  std::ofstream(Log()) << "earlier\n";
  ::chmod(Log().c_str(), 0644);
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("later\n"));
  EXPECT_EQ(ReadFile(Log()), "earlier\nlater\n");
  // A file an older version left open is narrowed; its directory is not touched.
  EXPECT_EQ(Perm(Log()), 0600u);
  EXPECT_EQ(Perm(Logs()), 0755u);
  EXPECT_EQ(Names(Logs()), std::set<std::string>{"wuk.log"});
}

// The opening check rotates on equality, though the same sum would be appended to a file already
// open.
TEST_F(RotatingWriterTest, AtOpeningReachingTheMaximumRotates) {
  fs::create_directories(Logs());
  MakeSparse(Log(), kMax - 10);
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("123456789\n"));  // 10 bytes: size + n == max
  // The size is asserted before the text is read, so a missed rotation does not load a 100 MB
  // file.
  ASSERT_EQ(FileSize(Log()), 10);
  EXPECT_EQ(ReadFile(Log()), "123456789\n");
  EXPECT_EQ(FileSize(Backup(kNow)), kMax - 10);
}

TEST_F(RotatingWriterTest, AtOpeningBelowTheMaximumAppends) {
  fs::create_directories(Logs());
  MakeSparse(Log(), kMax - 11);
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("123456789\n"));
  EXPECT_EQ(FileSize(Log()), kMax - 1);
  EXPECT_EQ(Names(Logs()).size(), 1u);
}

TEST_F(RotatingWriterTest, WhileOpenExactlyTheMaximumIsAppendedOneMoreByteRotates) {
  fs::create_directories(Logs());
  MakeSparse(Log(), kMax - 100);
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write(std::string(9, 'a') + "\n"));   // opens: max - 90
  ASSERT_TRUE(w.Write(std::string(89, 'b') + "\n"));  // exactly max
  EXPECT_EQ(FileSize(Log()), kMax);
  EXPECT_EQ(Names(Logs()).size(), 1u);
  // Moves the clock after opening, so that the backup's name proves the time is taken at the
  // rotation.
  now += milliseconds(1);
  ASSERT_TRUE(w.Write("c\n"));  // would pass the maximum
  ASSERT_EQ(FileSize(Log()), 2);
  EXPECT_EQ(ReadFile(Log()), "c\n");
  EXPECT_EQ(FileSize(Backup(now)), kMax);
}

TEST_F(RotatingWriterTest, LineLongerThanTheMaximumIsRefused) {
  RotatingWriter w(Options());
  std::string big(kMax + 1, 'x');
  auto st = w.Write(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write length 104857601 exceeds maximum file size 104857600");
  EXPECT_FALSE(fs::exists(Log()));
}

// A missing file goes straight to creation, without the equality check that applies to an existing
// one, so 200 bytes fit a limit of 200. One byte more makes 201 and rotates.
TEST_F(RotatingWriterTest, LineOfExactlyTheMaximumFitsAnEmptyFile) {
  RotatingWriter w(Options(200));
  ASSERT_FALSE(w.Write(std::string(201, 'x')));
  ASSERT_TRUE(w.Write(std::string(200, 'y')));
  EXPECT_EQ(FileSize(Log()), 200);
  ASSERT_TRUE(w.Write("z"));  // rotates
  EXPECT_EQ(FileSize(Log()), 1);
  EXPECT_EQ(FileSize(Backup(kNow)), 200);
}

class CapturingWriter : public Writer {
 public:
  base::Status Write(std::string_view line) override {
    text += line;
    return {};
  }
  std::string text;
};

// The long line exceeds the 200-byte limit, so the file refuses it while the other writer takes
// it. The logger then logs its report as a separate line, short enough for the file to hold.
TEST_F(RotatingWriterTest, OversizedLineReachesStdoutNotTheFileAndIsReported) {
  auto stdout_writer = std::make_shared<CapturingWriter>();
  auto file = std::make_shared<RotatingWriter>(Options(200));
  Logger logger;
  logger.SetOutput(
      std::make_shared<FanoutWriter>(std::vector<std::shared_ptr<Writer>>{stdout_writer, file}));
  ::testing::internal::CaptureStderr();
  Entry(logger).Infof("%s", std::string(300, 'z'));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stdout_writer->text.find(std::string(300, 'z')), std::string::npos);
  // The file holds the report of the line it missed, not the line.
  EXPECT_EQ(ReadFile(Log()).find(std::string(300, 'z')), std::string::npos);
  // The length starts with 3 because 300 z's plus the time, level and field names come to three
  // hundred and some bytes.
  EXPECT_NE(ReadFile(Log()).find("level=error msg=\"Failed to write to log, write length 3"),
            std::string::npos);
  EXPECT_NE(stdout_writer->text.find("Failed to write to log, write length 3"), std::string::npos);
  EXPECT_TRUE(err.starts_with("Failed to write to log, write length ")) << err;
  EXPECT_TRUE(err.ends_with(" exceeds maximum file size 200\n")) << err;
  Entry(logger).Infof("short");  // the next line tries again
  EXPECT_NE(ReadFile(Log()).find("msg=short"), std::string::npos);
}

// max - 1 plus 4 forces a rotation at opening. The rename leaves the backup its 0640, while the
// new file gets 0640 masked with 0600.
TEST_F(RotatingWriterTest, RotatedFileKeepsItsPermissionBitsNeverWiderThanPrivate) {
  UmaskScope mask(022);
  fs::create_directories(Logs());
  MakeSparse(Log(), kMax - 1, 0600);
  ::chmod(Log().c_str(), 0640);
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("new\n"));
  EXPECT_EQ(Perm(Log()), 0600u);
  EXPECT_EQ(Perm(Backup(kNow)), 0640u);
  // A tighter choice of the owner stays.
  fs::remove(Log());
  // The size check rotates this file before any attempt to open it for writing. Its successor is
  // created 0400 too, yet the descriptor from that creation can still be written.
  MakeSparse(Log(), kMax - 1, 0400);
  RotatingWriter w2(Options());
  ASSERT_TRUE(w2.Write("new\n"));
  EXPECT_EQ(Perm(Log()), 0400u);
}

// Each block breaks a later step of opening than the one before: stat, mkdir, rename, open.
// Obstacles at the log path are removed so the next block can set up its own.
TEST_F(RotatingWriterTest, ErrorTexts) {
  // Examining: a regular file stands where the directory should be.
  {
    // stat fails with ENOTDIR, not ENOENT, so the writer reports it without trying to create
    // anything.
    Touch(dir.path() + "/plain");
    RotatingWriterOptions o = Options();
    o.filename = dir.path() + "/plain/logs/wuk.log";
    RotatingWriter w(o);
    auto st = w.Write("x\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "error getting log file info: stat " + o.filename + ": not a directory");
  }
  // Directory: the log directory is a dangling link, so the file is missing
  // and the directory can't be made.
  {
    // The stat through the link gives ENOENT, so the directories are attempted; mkdir then finds
    // the link itself in the way.
    fs::create_symlink(dir.path() + "/nowhere/logs", Logs());
    RotatingWriter w(Options());
    auto st = w.Write("x\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "can't make directories for new logfile: mkdir " + Logs() + ": file exists");
    fs::remove(Logs());
  }
  // Rename: a non-empty directory holds the backup name.
  {
    fs::create_directories(Logs());
    MakeSparse(Log(), kMax);
    fs::create_directories(Backup(kNow) + "/inside");
    RotatingWriter w(Options());
    auto st = w.Write("x\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "can't rename log file: rename " + Log() + " " + Backup(kNow) + ": is a directory");
    fs::remove_all(Backup(kNow));
    fs::remove(Log());
  }
  // Open: the path is a dangling link into a missing directory.
  {
    fs::create_directories(Logs());
    // stat finds no target, so there is nothing to rename; open with O_CREAT follows the link and
    // fails in the missing directory.
    fs::create_symlink(dir.path() + "/missing/target.log", Log());
    RotatingWriter w(Options());
    auto st = w.Write("x\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "can't open new logfile: open " + Log() + ": no such file or directory");
    fs::remove(Log());
  }
}

TEST_F(RotatingWriterTest, DirectoryInTheWayOfLogDirectory) {
  Touch(dir.path() + "/logs");
  RotatingWriter w(Options());
  auto st = w.Write("x\n");
  ASSERT_FALSE(st);
  // The file's stat fails first, through the file standing in for the directory.
  EXPECT_EQ(st.error().text(), "error getting log file info: stat " + Log() + ": not a directory");
}

// stat succeeds and the directory's own size is far below the maximum, so the writer tries to open
// it for writing. That fails, and the path is renamed like a log file.
TEST_F(RotatingWriterTest, UnopenableFileIsMovedAsideAndANewOneStarted) {
  fs::create_directories(Log());  // a directory: exists, can't be opened for writing
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("x\n"));
  EXPECT_EQ(ReadFile(Log()), "x\n");
  EXPECT_TRUE(fs::is_directory(Backup(kNow)));
}

TEST_F(RotatingWriterTest, FailuresDoNotStickToLaterWrites) {
  fs::create_directories(Logs());
  MakeSparse(Log(), kMax);
  fs::create_directories(Backup(kNow) + "/inside");
  RotatingWriter w(Options());
  // A failed opening leaves no descriptor behind, so the next write repeats all the steps, then
  // with a backup name that is free.
  ASSERT_FALSE(w.Write("x\n"));
  now += seconds(1);  // a free backup name now
  ASSERT_TRUE(w.Write("y\n"));
  ASSERT_EQ(FileSize(Log()), 2);
  EXPECT_EQ(ReadFile(Log()), "y\n");
}

// Clean-up passes.

struct CleanupTest : RotatingWriterTest {
  void SetUp() override { fs::create_directories(Logs()); }
  // The age exists only in the name: the file itself is written just now, so the tests pass only
  // if clean-up goes by the name's time.
  std::string Named(system_clock::time_point t, const char* suffix = "") {
    std::string path = Backup(t) + suffix;
    Touch(path);
    return fs::path(path).filename().string();
  }
  // Opening the file requests a pass; wait for it to finish.
  void RunPass() {
    RotatingWriter w(Options());
    ASSERT_TRUE(w.Write("line\n"));
    // Needed before w is destroyed, since the destructor drops a pass that is still pending.
    w.WaitForCleanup();
  }
};

// All four are within the age limit of 72 hours, so the count alone removes the fourth. The log
// file does not count as a backup.
TEST_F(CleanupTest, KeepsTheNewestThreeBackups) {
  std::string b1 = Named(kNow - hours(1)), b2 = Named(kNow - hours(2)), b3 = Named(kNow - hours(3)),
              b4 = Named(kNow - hours(4));
  RunPass();
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"wuk.log", b1, b2, b3}));
}

// Two backups are under the limit of 3, so age alone decides: the cutoff lies at 72 hours, between
// 71 and 73.
TEST_F(CleanupTest, DeletesBackupsOlderThanThreeDaysEvenWithFewerThanThree) {
  std::string fresh = Named(kNow - hours(71)), old = Named(kNow - hours(73));
  RunPass();
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"wuk.log", fresh}));
}

TEST_F(CleanupTest, LeavesOtherNamesAlone) {
  std::string b1 = Named(kNow - hours(1)), b2 = Named(kNow - hours(2)), b3 = Named(kNow - hours(3));
  const std::vector<std::string> others = {
      "wuk-latest.log",                   // no time
      "wuk-2023-02-30T00-00-00.000.log",  // a date that does not exist
      "wuk-2020-01-01T00-00-00.log",      // old but not the backup form
      "other-2020-01-01T00-00-00.000.log",
      "wuk-2020-01-01T00-00-00.000.txt",
  };
  for (const auto& n : others) Touch(Logs() + "/" + n);
  // A directory with a backup's name is not a backup either.
  std::string dir_name = fs::path(Backup(kNow - hours(200))).filename().string();
  // 200 hours is past the age limit, so the pass would try to delete this entry if directories
  // were not skipped.
  fs::create_directories(Logs() + "/" + dir_name);
  RunPass();
  std::set<std::string> want = {"wuk.log", b1, b2, b3, dir_name};
  want.insert(others.begin(), others.end());
  EXPECT_EQ(Names(Logs()), want);
}

// Five files but four distinct names: the pair at one hour takes one place, the next two names
// fill the limit of 3, and the fourth is removed.
TEST_F(CleanupTest, CompressedTwinsCountOnce) {
  std::string b1 = Named(kNow - hours(1));
  std::string b1gz = Named(kNow - hours(1), ".gz");
  std::string b2gz = Named(kNow - hours(2), ".gz");
  std::string b3 = Named(kNow - hours(3));
  std::string b4 = Named(kNow - hours(4), ".gz");
  RunPass();
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"wuk.log", b1, b1gz, b2gz, b3}));
}

TEST_F(CleanupTest, RotationRequestsAPassThatDropsTheFourthBackup) {
  std::string b1 = Named(kNow - hours(1)), b2 = Named(kNow - hours(2)), b3 = Named(kNow - hours(3));
  MakeSparse(Log(), kMax - 5);
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("x\n"));  // opens: appended
  // Lets the first pass end, so that the count below is settled and the rotation has to request
  // its own.
  w.WaitForCleanup();
  EXPECT_EQ(Names(Logs()).size(), 4u);
  // The file stands at max - 5 + 2 = max - 3, and 7 more bytes would make max + 4. The backup made
  // now is the newest of four, so b3 goes.
  ASSERT_TRUE(w.Write("yyyyyy\n"));  // rotates: a fourth backup, then a pass
  w.WaitForCleanup();
  std::string newest = fs::path(Backup(kNow)).filename().string();
  EXPECT_EQ(Names(Logs()), (std::set<std::string>{"wuk.log", newest, b1, b2}));
}

// The backup is 100 hours old, so a pass would delete it. With no request made, WaitForCleanup
// returns at once and the destructor has no thread to join.
TEST_F(CleanupTest, NoPassWithoutAWrite) {
  Named(kNow - hours(100));
  {
    RotatingWriter w(Options());
    w.WaitForCleanup();
  }
  EXPECT_EQ(Names(Logs()).size(), 1u);
}

}  // namespace
}  // namespace logging
