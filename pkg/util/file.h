// Local files of an upload: the SHA-256 digest, block checksums and size of a
// file, read once from start to end with large sequential reads, and the
// file's identity
// (device, inode, size, modification and change times), by which the engine
// notices a file that changed after its digest was checked.
//
//   auto d = util::HashFile("/data/a.bin");
//   if (!d) return std::unexpected(d.error().Wrap("Cal file sha256 failed"));
//   ...                                        // upload
//   auto now = util::StatIdentity("/data/a.bin");
//   if (!now || *now != d->identity) ...       // changed meanwhile
//
// Files are opened without blocking and only regular files are accepted, so a
// FIFO or a device put in a file's place can neither block nor feed a read
// that never ends. Pure functions of the file system, safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace wukd::util {

// What tells one version of a file from another without reading it. The
// change time is in because a write can hide behind a modification time put
// back with utime (or one that a coarse clock leaves unchanged); the kernel
// sets the change time itself, at every write and at utime too.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since the epoch
  int64_t ctimeNs = 0;  // inode change time; 0: not known (a record from before it was kept)

  // The change times count only when both sides know theirs.
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs &&
           (ctimeNs == o.ctimeNs || ctimeNs == 0 || o.ctimeNs == 0);
  }
};

FileIdentity IdentityOf(const struct stat& st);

// The identity of the file at `path`, symbolic links followed; the error
// reads "stat PATH: reason".
base::Result<FileIdentity> StatIdentity(const std::string& path);

// Opens `path` read-only without blocking and checks, on the opened
// descriptor, that it is a regular file. Returns the descriptor (the caller
// closes it) and the file's identity. Errors read "open PATH: reason" or
// "open PATH: not a regular file".
base::Result<std::pair<int, FileIdentity>> OpenRegularFile(const std::string& path);

// The file is checksummed in blocks of this size from its start (the last
// one shorter), so that the bytes of any range can be checked again later.
inline constexpr int64_t kChecksumBlock = 1 << 20;

// CRC32C (Castagnoli) of `n` bytes, continuing from `crc` (0 to start).
uint32_t Crc32c(const char* data, size_t n, uint32_t crc = 0);
// The same value, for bytes just read into a buffer (the send path's): where
// the processor has the instructions, long ranges are summed interleaved
// (crc32c_interleaved.h), faster on bytes in the cache but slower than
// Crc32c on bytes that come from memory.
uint32_t Crc32cOfCachedBytes(const char* data, size_t n, uint32_t crc = 0);

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  int64_t size = 0;    // bytes, as the opened file reported them
  FileIdentity identity;
  // CRC32C of each kChecksumBlock of the bytes that were hashed.
  std::vector<uint32_t> blockCrc32c;
};

// The digest pass also takes the CRC32C of every block (as fast as the
// memory, beside SHA-256). Errors are wrapped with "open file", "read file"
// or "stat file"; a failed
// close is logged at error level and does not change the result. When
// `cancel` is given and cancelled while reading, the result is its error,
// wrapped with "read file". on_read, when given, is called on the calling
// thread after every read with the bytes read so far (a command-line tool
// shows it for a long read).
base::Result<FileDigest> HashFile(const std::string& absPath, const base::Context* cancel = nullptr,
                                  const std::function<void(int64_t)>& on_read = {});

// HashFile's digest and size.
base::Result<std::pair<std::string, int64_t>> CalSha256AndSize(
    const std::string& absPath, const std::function<void(int64_t)>& on_read = {});

}  // namespace wukd::util
