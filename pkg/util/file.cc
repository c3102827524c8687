#include "pkg/util/file.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lib/base/hex.h"
#include "lib/base/os_error.h"
#include "lib/log/log.h"
#include "pkg/util/crc32c_interleaved.h"
#include "pkg/util/read_ahead.h"

namespace wukd::util {
namespace {

// A file of more than a few chunks is read by a thread of its own, 1 MiB
// ahead of the hash in three buffers: the copy out of the page cache then
// overlaps with hashing, and the digest runs at the hash's own speed (on a
// warm 1 GiB file 0.72-0.75 s against 0.87-0.92 s hashing 64 KiB or 1 MiB
// reads in turn, and against mmap with any advice; 4 MiB x 2 and 256 KiB x 4
// measured a little slower). A smaller file is read on the caller's thread
// in 64 KiB reads, not worth a thread and its 3 MiB.
constexpr size_t kSmallReadBuffer = 1 << 16;
constexpr size_t kAheadChunk = 1 << 20;
constexpr int kAheadChunks = 3;
constexpr int64_t kReadAheadFrom = 4 * kAheadChunk;

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(base::PathErrorText(op, path, err));
}

// Which step of opening failed, so that the digest can name it.
enum class OpenStep { kOpen, kStat };

struct Opened {
  int fd = -1;
  FileIdentity identity;
};

base::Result<Opened> openRegular(const std::string& path, OpenStep* failedAt) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting for one. It changes nothing for the reads of a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *failedAt = OpenStep::kOpen;
    return std::unexpected(sysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    *failedAt = OpenStep::kStat;
    return std::unexpected(sysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *failedAt = OpenStep::kOpen;
    return base::Fail("open " + path + ": not a regular file");
  }
  return Opened{fd, IdentityOf(st)};
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Adds bytes that follow `done` bytes of the file to the block checksums.
void addToBlocks(std::vector<uint32_t>& blocks, int64_t done, const char* data, size_t n) {
  while (n > 0) {
    int64_t inBlock = done % kChecksumBlock;
    size_t take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), kChecksumBlock - inBlock));
    if (inBlock == 0) blocks.push_back(0);
    blocks.back() = Crc32c(data, take, blocks.back());
    data += take;
    n -= take;
    done += static_cast<int64_t>(take);
  }
}

base::Result<std::string> hashOpenFile(int fd, int64_t size, const std::string& path,
                                       const base::Context* cancel,
                                       const std::function<void(int64_t)>& on_read,
                                       std::vector<uint32_t>& blocks) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("read file: sha256: cannot initialise digest");
  }
  bool ahead = size >= kReadAheadFrom;
  ReadAhead in(fd, ahead ? kAheadChunk : kSmallReadBuffer, ahead ? kAheadChunks : 1);
  int64_t done = 0;
  for (;;) {
    if (cancel) {
      if (auto err = cancel->Err()) return std::unexpected(err->Wrap("read file"));
    }
    auto chunk = in.Next();
    if (chunk.err != 0) return std::unexpected(sysError("read", path, chunk.err).Wrap("read file"));
    if (chunk.size == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data, chunk.size);
    addToBlocks(blocks, done, chunk.data, chunk.size);
    done += static_cast<int64_t>(chunk.size);
    if (on_read) on_read(done);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return base::HexEncode(md, len);
}

// ISA-L works on the register form (the standard value inverted) and takes
// an int length: long ranges go in pieces.
uint32_t isalCrc32c(const char* data, size_t n, uint32_t reg) {
  constexpr size_t kPiece = 1 << 30;
  while (n > 0) {
    size_t take = std::min(n, kPiece);
    reg = crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(data)),
                      static_cast<int>(take), reg);
    data += take;
    n -= take;
  }
  return reg;
}

}  // namespace

uint32_t Crc32c(const char* data, size_t n, uint32_t crc) { return ~isalCrc32c(data, n, ~crc); }

uint32_t Crc32cOfCachedBytes(const char* data, size_t n, uint32_t crc) {
  uint32_t reg = ~crc;
  if (n >= kInterleavedCrc32cChunk && InterleavedCrc32cAvailable()) {
    reg = InterleavedCrc32c(data, n, reg);
  }
  return ~isalCrc32c(data, n, reg);
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

base::Result<FileIdentity> StatIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(sysError("stat", path, errno));
  return IdentityOf(st);
}

base::Result<std::pair<int, FileIdentity>> OpenRegularFile(const std::string& path) {
  OpenStep step;
  auto opened = openRegular(path, &step);
  if (!opened) return std::unexpected(opened.error());
  return std::pair{opened->fd, opened->identity};
}

base::Result<FileDigest> HashFile(const std::string& absPath, const base::Context* cancel,
                                  const std::function<void(int64_t)>& on_read) {
  OpenStep step;
  auto opened = openRegular(absPath, &step);
  if (!opened) {
    return std::unexpected(
        opened.error().Wrap(step == OpenStep::kOpen ? "open file" : "stat file"));
  }
  ::posix_fadvise(opened->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint32_t> blocks;
  blocks.reserve(static_cast<size_t>(opened->identity.size / kChecksumBlock + 1));
  auto digest = hashOpenFile(opened->fd, opened->identity.size, absPath, cancel, on_read, blocks);
  if (::close(opened->fd) != 0) logging::Errorf("%s", sysError("close", absPath, errno).text());
  if (!digest) return std::unexpected(digest.error());
  return FileDigest{std::move(*digest), opened->identity.size, opened->identity, std::move(blocks)};
}

base::Result<std::pair<std::string, int64_t>> CalSha256AndSize(
    const std::string& absPath, const std::function<void(int64_t)>& on_read) {
  auto d = HashFile(absPath, nullptr, on_read);
  if (!d) return std::unexpected(d.error());
  return std::pair{std::move(d->sha256), d->size};
}

}  // namespace wukd::util
