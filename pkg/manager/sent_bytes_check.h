// Checks the bytes of an upload as they are sent against the block checksums
// its digest pass took (util::HashFile), so that a file written between its
// digest check and the sending of a part never reaches the store as if it
// were the checked content: the part's request is cut at the first block
// that differs.
//
//   SentBytesCheck check(digest.blockCrc32c, fd, offset, length, fileSize);
//   partOpts.check = &check;
//   auto part = client->PutObjectPart(..., partOpts);
//   if (!part && check.failed()) ...           // the file changed
//
// A part that begins or ends inside a block has the rest of that block read
// from the file to complete its checksum. A rewind (a retry) starts the
// check over from the offset sent again.
//
// Used by one request at a time (the transport's reading thread).
#pragma once

#include <cstdint>
#include <vector>

#include "lib/base/error.h"
#include "lib/s3/client.h"

namespace wukd::manager {

class SentBytesCheck : public s3::BodyCheck {
 public:
  // `blocks` (CRC32C of each util::kChecksumBlock of the file) must outlive
  // this; `fd` is read for the parts of blocks outside the range.
  SentBytesCheck(const std::vector<uint32_t>& blocks, int fd, int64_t offset, int64_t length,
                 int64_t fileSize);

  base::Status Chunk(int64_t offset, const char* data, size_t n) override;
  // A block differed.
  bool failed() const { return failed_; }

 private:
  // Starts summing at `offset`, with the bytes of its block before it.
  base::Status startAt(int64_t offset);
  // Adds `n` bytes of the file at next_ (from memory, or read when null).
  base::Status add(const char* data, int64_t n);
  base::Status fail();

  const std::vector<uint32_t>& blocks_;
  const int fd_;
  const int64_t end_;  // the range's end
  const int64_t fileSize_;
  int64_t next_ = -1;  // the file offset the next byte summed comes from
  uint32_t crc_ = 0;   // of the block of next_, up to next_
  bool failed_ = false;
};

}  // namespace wukd::manager
