#include "pkg/manager/transfer_slots.h"

#include <algorithm>

namespace wukd::manager {

TransferSlots::TransferSlots(int capacity)
    : capacity_(std::max(capacity, 1)), s_(std::make_shared<State>()) {}

TransferSlots::Slot TransferSlots::Acquire(const base::Context::Ptr& ctx) {
  std::weak_ptr<State> weak = s_;
  ctx->OnCancel([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
  });
  std::unique_lock lock(s_->mu);
  uint64_t ticket = s_->nextTicket++;
  s_->queue.push_back(ticket);
  s_->cv.wait(
      lock, [&] { return ctx->Done() || (s_->queue.front() == ticket && s_->inUse < capacity_); });
  s_->queue.erase(std::find(s_->queue.begin(), s_->queue.end(), ticket));
  // The next in line may go too when a slot is still free (or this one left the line).
  s_->cv.notify_all();
  if (ctx->Done()) return Slot();
  ++s_->inUse;
  return Slot(this);
}

void TransferSlots::release() {
  std::lock_guard lock(s_->mu);
  --s_->inUse;
  s_->cv.notify_all();
}

int TransferSlots::InUse() const {
  std::lock_guard lock(s_->mu);
  return s_->inUse;
}

int TransferSlots::Waiting() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(s_->queue.size());
}

}  // namespace wukd::manager
