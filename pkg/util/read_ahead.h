// Sequential reading of a file descriptor a few large chunks ahead of the
// caller: a thread of its own reads the next chunks while the caller works on
// the current one, so copying from the page cache (or waiting on the disk)
// overlaps with the caller's work instead of adding to it.
//
//   ReadAhead in(fd, 1 << 20, 3);   // 1 MiB chunks, at most three in memory
//   for (;;) {
//     auto c = in.Next();           // blocks until the next chunk is read
//     if (c.err) ...                // errno of the failed read
//     if (c.size == 0) break;       // end of file
//     consume(c.data, c.size);      // valid until the next call of Next()
//   }
//
// With one chunk (or when no thread can be started) the reads happen on the
// caller's thread inside Next(). The descriptor stays the caller's; it must
// outlive the object. One consumer thread; not copyable.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wukd::util {

class ReadAhead {
 public:
  struct Chunk {
    const char* data = nullptr;
    size_t size = 0;  // 0 with err == 0: the end of the file
    int err = 0;      // errno of a failed read; nothing follows it
  };

  ReadAhead(int fd, size_t chunkSize, int chunks);
  ~ReadAhead();  // stops the reader and waits for it (at most one read)
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunk in file order. Hands the previous chunk's memory back to
  // the reader.
  Chunk Next();

 private:
  struct Slot {
    std::unique_ptr<char[]> buf;
    size_t size = 0;
    int err = 0;
  };

  // Fills `slot` with up to chunkSize_ bytes; a short fill is the end of the
  // file or an error.
  void fill(Slot& slot);
  void readerLoop();

  const int fd_;
  const size_t chunkSize_;
  std::vector<Slot> slots_;
  bool threaded_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t filled_ = 0;    // slots the reader has filled, in order
  uint64_t released_ = 0;  // slots the consumer has finished with
  uint64_t next_ = 0;      // the slot Next() hands out next
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace wukd::util
