/*
 * Appends lines to a file opened on demand, renames it to a backup when a line would not fit, and
 * deletes surplus backups on a second thread. mu_ covers the descriptor and size, cleanup_mu_ the
 * clean-up flags. A write takes cleanup_mu_ while holding mu_, and the clean-up thread never takes
 * mu_, so the two can't deadlock; a pass needs only the constant options and the directory
 * listing.
 */
#include "lib/log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/base/path.h"
#include "lib/log/backup_name.h"

namespace logging {
namespace {

using std::chrono::system_clock;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kCompressSuffix = ".gz";

// Creates path (with mode) and any missing parents (with parent_mode).
// Returns the failing step's error text.
std::optional<std::string> MakeDirs(const std::string& path, mode_t mode, mode_t parent_mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return base::PathErrorText("mkdir", path, ENOTDIR);
  }
  // Skips trailing slashes so the parent is cut at the right separator: for "/a/b/" end is 4, the
  // slash found is at 2 and the parent is "/a". A slash at 0 is the root, which ends the
  // recursion.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(path.substr(0, slash), parent_mode, parent_mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat, which is fine. lstat does not
    // follow links, so a dangling link still reports the saved mkdir error.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return base::PathErrorText("mkdir", path, err);
  }
  ::chmod(path.c_str(), mode);  // the umask may have taken bits off
  return std::nullopt;
}

struct Backup {
  system_clock::time_point time;
  std::string name;
};

}  // namespace

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : options_(std::move(options)) {}

// Setting the flag under the lock keeps the thread from missing it between its check and its wait.
// A pass already running is finished first, while one still pending is dropped.
RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  closeFile();
}

system_clock::time_point RotatingWriter::now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

base::Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const auto n = static_cast<int64_t>(line.size());
  if (n > options_.max_size) {
    return base::Fail(
        base::Sprintf("write length %d exceeds maximum file size %d", n, options_.max_size));
  }
  if (fd_ < 0) {
    if (auto st = openExistingOrNew(line.size()); !st) return st;
  }
  // The test is strict while the file is open: with a maximum of 200 and 190 bytes written, 10
  // more are appended, whereas the check at opening would rotate.
  if (size_ + n > options_.max_size) {
    if (auto st = rotate(); !st) return st;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      return base::Fail(base::PathErrorText("write", options_.filename, err));
    }
    done += static_cast<size_t>(w);
    // Counted per chunk, so size_ still includes what was written if a later chunk fails.
    size_ += w;
  }
  return {};
}

void RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  closeFile();
}

void RotatingWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status RotatingWriter::openExistingOrNew(size_t n) {
  requestCleanup();
  const std::string& name = options_.filename;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return openNew();
    return base::Fail(
        base::Sprintf("error getting log file info: %s", base::PathErrorText("stat", name, err)));
  }
  if (st.st_size + static_cast<int64_t>(n) >= options_.max_size) return rotate();
  int fd = ::open(name.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return openNew();  // start over in a new file; the old one becomes a backup
  if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Status RotatingWriter::openNew() {
  const std::string& name = options_.filename;
  if (auto err = MakeDirs(base::DirName(name), kDirMode, options_.parent_dir_mode)) {
    return base::Fail(base::Sprintf("can't make directories for new logfile: %s", *err));
  }
  mode_t mode = kFileMode;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    // The mask only takes bits away: 0640 becomes 0600 and 0400 stays 0400.
    mode = st.st_mode & kFileMode;
    std::string backup = BackupName(name, now());
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      int err = errno;
      return base::Fail(base::Sprintf("can't rename log file: %s",
                                      base::PathErrorText("rename", name + " " + backup, err)));
    }
  }
  int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    return base::Fail(
        base::Sprintf("can't open new logfile: %s", base::PathErrorText("open", name, err)));
  }
  ::fchmod(fd, mode);  // exactly these bits, whatever the umask
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingWriter::rotate() {
  // Closing first leaves fd_ at -1, so when openNew fails the next write starts again from
  // opening.
  closeFile();
  if (auto st = openNew(); !st) return st;
  requestCleanup();
  return {};
}

void RotatingWriter::requestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  if (stopping_) return;
  // A thread started here can't take cleanup_mu_ until this call returns, so it finds the pending
  // flag set.
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { cleanupLoop(); });
  cleanup_pending_ = true;
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  // Both flags are tested because pending is already cleared while a pass runs.
  cleanup_cv_.wait(lock, [this] { return stopping_ || (!cleanup_pending_ && !cleanup_running_); });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [this] { return stopping_ || cleanup_pending_; });
    if (stopping_) return;
    // Cleared before the pass, so a request that comes in during it leads to another pass and is
    // not lost. The lock is released meanwhile, so a write that requests clean-up does not wait
    // for the directory scan.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    cleanupOnce();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingWriter::cleanupOnce() {
  if (options_.max_backups <= 0 && options_.max_age.count() <= 0) return;
  const std::string dir = base::DirName(options_.filename);
  std::string_view file = base::BaseName(options_.filename);
  std::string_view ext = base::Extension(file);
  // For "wuk.log" the pieces are "wuk-", ".log" and ".log.gz".
  std::string prefix(file.substr(0, file.size() - ext.size()));
  prefix += '-';
  std::string gz_ext = std::string(ext) + std::string(kCompressSuffix);

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<Backup> backups;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto t = TimeFromBackupName(name, prefix, ext);
    if (!t) t = TimeFromBackupName(name, prefix, gz_ext);
    if (!t) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    backups.push_back({*t, std::string(name)});
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<const Backup*> remove;
  std::vector<const Backup*> kept;
  if (options_.max_backups > 0 && static_cast<size_t>(options_.max_backups) < backups.size()) {
    std::set<std::string_view> seen;
    // Newest first, so the names beyond the limit are the oldest. With a limit of 3, backups aged
    // 1h, 1h (.gz), 2h, 3h and 4h bring seen to 1, 1, 2, 3 and 4: only the last is removed.
    for (const Backup& b : backups) {
      std::string_view plain = b.name;
      if (plain.ends_with(kCompressSuffix)) plain.remove_suffix(kCompressSuffix.size());
      seen.insert(plain);
      if (seen.size() > static_cast<size_t>(options_.max_backups)) {
        remove.push_back(&b);
      } else {
        kept.push_back(&b);
      }
    }
  } else {
    for (const Backup& b : backups) kept.push_back(&b);
  }
  if (options_.max_age.count() > 0) {
    const auto cutoff = now() - options_.max_age;
    // Only kept backups are tested for age, so no name lands in remove twice.
    for (const Backup* b : kept) {
      if (b->time < cutoff) remove.push_back(b);
    }
  }
  for (const Backup* b : remove) (void)::unlink(base::JoinPath(dir, b->name).c_str());
}

}  // namespace logging
