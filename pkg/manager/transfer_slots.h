// How many uploads transfer at once. An upload takes a slot before it sends
// anything and gives it back when it ends; uploads that find every slot taken
// wait their turn in the order they asked, and a wait ends early when the
// upload's cancellation scope is cancelled.
//
//   TransferSlots slots(4);
//   if (auto slot = slots.Acquire(ctx)) { ...transfer... }   // released with `slot`
//
// Thread-safe: any number of uploads may wait at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/base/context.h"

namespace wukd::manager {

// The default number of uploads transferring at once.
inline constexpr int kDefaultMaxTransfers = 4;

class TransferSlots {
 public:
  // A taken slot; gives it back when destroyed. Empty when the wait was cancelled.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class TransferSlots;
    explicit Slot(TransferSlots* owner) : owner_(owner) {}
    TransferSlots* owner_ = nullptr;
  };

  // At least one slot.
  explicit TransferSlots(int capacity);
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // Waits for a free slot and this caller's turn; an empty Slot when `ctx`
  // was cancelled first.
  Slot Acquire(const base::Context::Ptr& ctx);

  int capacity() const { return capacity_; }
  // Slots taken and callers waiting, right now (for tests and logs).
  int InUse() const;
  int Waiting() const;

 private:
  void release();

  // Shared with the wake-up a cancellation scope runs, which may come after
  // this object is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int inUse = 0;               // guarded by mu
    std::deque<uint64_t> queue;  // guarded by mu: tickets of waiting callers, oldest first
    uint64_t nextTicket = 0;     // guarded by mu
  };
  const int capacity_;
  std::shared_ptr<State> s_;
};

}  // namespace wukd::manager
