/*
 * Sums file bytes with CRC32C and compares each finished block with its recorded checksum. Chunk
 * takes the bytes, startAt moves back to a block's start when the offset jumps, and add does the
 * summing. They share next_ and crc_, so a difference shows only once its block is complete; after
 * that every Chunk fails.
 */
#include "pkg/manager/sent_bytes_check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/os_error.h"
#include "pkg/util/file.h"

namespace wukd::manager {

SentBytesCheck::SentBytesCheck(const std::vector<uint32_t>& blocks, int fd, int64_t offset,
                               int64_t length, int64_t fileSize)
    : blocks_(blocks), fd_(fd), end_(offset + length), fileSize_(fileSize) {}

base::Status SentBytesCheck::fail() {
  failed_ = true;
  return base::Fail("the file changed since its digest was checked");
}

base::Status SentBytesCheck::add(const char* data, int64_t n) {
  std::vector<char> buf;
  while (n > 0) {
    const int64_t block = next_ / util::kChecksumBlock;
    // The last block stops at the file size: with 100-byte blocks and 250 bytes, block 2 ends at
    // 250, not 300.
    const int64_t blockEnd = std::min((block + 1) * util::kChecksumBlock, fileSize_);
    const int64_t take = std::min(n, blockEnd - next_);
    if (take <= 0) return fail();  // bytes past the checked size
    if (data != nullptr) {
      crc_ = util::Crc32cOfCachedBytes(data, static_cast<size_t>(take), crc_);
      data += take;
    } else {
      buf.resize(static_cast<size_t>(take));
      for (int64_t got = 0; got < take;) {
        ssize_t r = ::pread(fd_, buf.data() + got, static_cast<size_t>(take - got), next_ + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return fail();  // shorter than when it was checked
        got += r;
      }
      crc_ = util::Crc32cOfCachedBytes(buf.data(), static_cast<size_t>(take), crc_);
    }
    next_ += take;
    n -= take;
    if (next_ == blockEnd) {
      // The size test comes first, so a block with no recorded checksum fails instead of indexing
      // past the vector.
      if (block >= static_cast<int64_t>(blocks_.size()) || crc_ != blocks_[block]) return fail();
      crc_ = 0;
    }
  }
  return {};
}

base::Status SentBytesCheck::startAt(int64_t offset) {
  // With 100-byte blocks, offset 250 gives next_ 200, and the 50 bytes before the offset are
  // summed from the file.
  next_ = offset - offset % util::kChecksumBlock;
  crc_ = 0;
  return add(nullptr, offset - next_);
}

base::Status SentBytesCheck::Chunk(int64_t offset, const char* data, size_t n) {
  if (failed_) return fail();
  // next_ begins at -1, so the first chunk starts here too.
  if (offset != next_) {
    if (auto st = startAt(offset); !st) return st;
  }
  if (auto st = add(data, static_cast<int64_t>(n)); !st) return st;
  // A range that ends inside a block: the block's rest comes from the file.
  if (next_ == end_ && next_ % util::kChecksumBlock != 0 && next_ < fileSize_) {
    const int64_t blockEnd =
        std::min((next_ / util::kChecksumBlock + 1) * util::kChecksumBlock, fileSize_);
    if (auto st = add(nullptr, blockEnd - next_); !st) return st;
    next_ = -1;  // nothing more follows, or a rewind: start over
  }
  return {};
}

}  // namespace wukd::manager
