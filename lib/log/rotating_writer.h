// A log file that is moved aside to a timestamped backup (backup_name.h)
// before it would grow past its maximum size, with old backups removed by a
// background clean-up pass.
//
// Nothing is opened until the first write. At opening, an existing file is
// rotated when its size plus the line reaches the maximum; while open, a
// line that would pass the maximum rotates first, so a file may end exactly
// at the maximum. A line longer than the maximum is refused. Log lines may
// name what other accounts must not read: new files are made 0600 (or with
// the replaced file's bits, never wider), their directory 0700 and missing
// parents of it parent_dir_mode, whatever the umask; a file that is opened
// for appending is narrowed to 0600. Directories that exist keep their mode.
//
// Clean-up: the first request starts one background thread; a request made
// while one is already pending merges into it. A pass keeps at most
// max_backups backups (a name and its ".gz" twin count once) and drops those
// whose name time is older than max_age; only names prefix-<time>ext(.gz)
// whose time parses are backups, so the current file and any other names
// are never touched. Deletion errors are ignored.
//
// Thread-safe: writes take the writer's lock; the clean-up thread only lists
// and deletes backups. The destructor stops the clean-up thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/log/log.h"

namespace logging {

struct RotatingWriterOptions {
  std::string filename;
  int64_t max_size = 100 * 1024 * 1024;
  int max_backups = 3;
  std::chrono::hours max_age{3 * 24};
  // Mode of the missing parents of the log file's directory (the directory
  // itself is made 0744): a parent that also holds private files wants 0700.
  mode_t parent_dir_mode = 0700;
  // Source of the current time for backup names and the age limit.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingWriter : public Writer {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  base::Status Write(std::string_view line) override;

  // Closes the current file; the next write opens it again.
  void Close();

  // Blocks until every requested clean-up pass has finished.
  void WaitForCleanup();

 private:
  base::Status openExistingOrNew(size_t n);
  base::Status openNew();
  base::Status rotate();
  void closeFile();
  std::chrono::system_clock::time_point now() const;

  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();

  const RotatingWriterOptions options_;

  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_pending_ = false;  // guarded by cleanup_mu_: the one-slot queue
  bool cleanup_running_ = false;  // guarded by cleanup_mu_
  bool stopping_ = false;         // guarded by cleanup_mu_
  std::thread cleanup_thread_;    // started by the first request
};

}  // namespace logging
