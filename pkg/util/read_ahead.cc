#include "pkg/util/read_ahead.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wukd::util {

ReadAhead::ReadAhead(int fd, size_t chunkSize, int chunks)
    : fd_(fd), chunkSize_(chunkSize), slots_(chunks < 1 ? 1 : chunks) {
  for (auto& s : slots_) s.buf.reset(new char[chunkSize_]);
  if (slots_.size() < 2) return;
  try {
    reader_ = std::thread([this] { readerLoop(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: Next() reads on the caller's thread instead.
  }
}

ReadAhead::~ReadAhead() {
  if (!threaded_) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  reader_.join();
}

void ReadAhead::fill(Slot& slot) {
  slot.size = 0;
  slot.err = 0;
  while (slot.size < chunkSize_) {
    ssize_t n = ::read(fd_, slot.buf.get() + slot.size, chunkSize_ - slot.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      slot.err = errno;
      return;
    }
    if (n == 0) return;
    slot.size += static_cast<size_t>(n);
  }
}

void ReadAhead::readerLoop() {
  ::pthread_setname_np(::pthread_self(), "read-ahead");
  for (uint64_t k = 0;; ++k) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || k - released_ < slots_.size(); });
      if (stop_) return;
    }
    // The slot is the reader's alone until filled_ passes it.
    Slot& slot = slots_[k % slots_.size()];
    fill(slot);
    bool last = slot.err != 0 || slot.size < chunkSize_;
    {
      std::lock_guard lock(mu_);
      filled_ = k + 1;
    }
    cv_.notify_all();
    if (last) return;
  }
}

ReadAhead::Chunk ReadAhead::Next() {
  if (!threaded_) {
    Slot& slot = slots_[0];
    // After an error or a short read the file has nothing more to give.
    if (next_ > 0 && (slot.err != 0 || slot.size < chunkSize_)) return {nullptr, 0, 0};
    fill(slot);
    ++next_;
    return {slot.buf.get(), slot.size, slot.err};
  }
  Slot* slot;
  {
    std::unique_lock lock(mu_);
    if (next_ > 0) {
      Slot& prev = slots_[(next_ - 1) % slots_.size()];
      // The reader stopped after a short chunk: nothing follows it.
      if (prev.err != 0 || prev.size < chunkSize_) return {nullptr, 0, 0};
      released_ = next_;
    }
    cv_.notify_all();
    cv_.wait(lock, [&] { return filled_ > next_; });
    slot = &slots_[next_ % slots_.size()];
    ++next_;
  }
  return {slot->buf.get(), slot->size, slot->err};
}

}  // namespace wukd::util
