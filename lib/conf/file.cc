/*
 * Reads a whole regular file into memory, within an optional bound, and turns its bytes into a map
 * through a parser. ReadFile opens the path first and checks the descriptor after, then reads in
 * chunks until the end. FileSource::Read passes its errors on as they are and marks only the
 * parser's errors with a reason of their own.
 */
#include "lib/conf/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "lib/base/format.h"
#include "lib/base/os_error.h"

namespace conf {

namespace {

// ReadFile deals with directories and regular files before it asks, so the last return is left for
// kinds not listed.
std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// `size` < 0: not known.
base::Error tooLarge(const std::string& path, int64_t size, size_t max_bytes) {
  std::string text =
      size < 0
          ? base::Sprintf("read %s: file too large: more than %d bytes", path, max_bytes)
          : base::Sprintf("read %s: file too large: %d bytes, more than %d", path, size, max_bytes);
  return base::Error(std::move(text)).WithReason(kFileTooLarge);
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO that has no writer would wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(base::PathErrorText("open", path, errno));
  // Closes the descriptor on every return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathErrorText("stat", path, errno));
  // Opening a directory read-only succeeds, so the error that read would give is reported here by
  // hand.
  if (S_ISDIR(st.st_mode)) return base::Fail(base::PathErrorText("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        base::Error(base::Sprintf("read %s: not a regular file (%s)", path, kindOf(st.st_mode)))
            .WithReason(kNotRegularFile));
  }
  // A file of exactly max_bytes passes; 0 switches the check off.
  if (max_bytes > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    return base::Fail(tooLarge(path, st.st_size, max_bytes));
  }
  // Back to blocking reads (regular files take no notice, but some file
  // systems might).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data was read; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathErrorText("read", path, errno));
    if (n == 0) break;
    // The size is checked after each chunk, so data never holds more than one buffer beyond the
    // bound.
    data.append(buf, static_cast<size_t>(n));
    // The file grew after the check (or its size was not told, as in /proc).
    if (max_bytes > 0 && data.size() > max_bytes) return base::Fail(tooLarge(path, -1, max_bytes));
  }
  return data;
}

base::Result<Map> FileSource::Read() const {
  auto data = ReadFile(path_, max_bytes_);
  if (!data) return std::unexpected(data.error());
  auto map = parser_->Unmarshal(*data);
  if (!map) return base::Fail(map.error().WithReason(kParseFailed));
  return map;
}

}  // namespace conf
