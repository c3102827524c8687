// The answer bytes one connection holds and has not yet sent, against a
// bound: the call threads writing a streaming body wait while the connection
// is past it, and the connection stops taking new requests then (see
// connection.h).
//
//   AnswerFlow flow(1 << 20);
//   // call thread:            // the connection's I/O thread:
//   flow.WaitForRoom(gone);    flow.SetHeld(bytes_still_queued);
//   flow.Post(n); post(...)    flow.Landed(n);
//
// Two counts make up the total: bytes posted by call threads that have not
// reached the connection yet (Post, Landed), and the bytes the connection
// holds in its queues (SetHeld, which only its I/O thread calls).
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace http {

class AnswerFlow {
 public:
  explicit AnswerFlow(std::size_t bound) : bound_(bound) {}

  // Waits until the unsent bytes are within the bound; false, at once, when
  // the connection closed or `gone` turned true (Wake tells of it).
  bool WaitForRoom(const std::atomic<bool>& gone);
  // Wakes every waiter, so that it looks at its `gone` again.
  void Wake();
  // Nothing waits any more: every WaitForRoom fails from now on.
  void Close();

  // Bytes on their way from a call thread to the connection, and their
  // arrival there.
  void Post(std::size_t n);
  void Landed(std::size_t n);
  // What the connection holds now (its I/O thread only).
  void SetHeld(std::size_t n);

  std::size_t unsent() const;
  bool over() const { return unsent() > bound_; }
  std::size_t bound() const { return bound_; }

 private:
  void NotifyIfRoomLocked();

  const std::size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t posted_ = 0;   // guarded by mu_
  std::size_t held_ = 0;     // guarded by mu_
  std::size_t waiting_ = 0;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

}  // namespace http
