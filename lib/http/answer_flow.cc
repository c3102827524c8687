/*
 * Blocks threads that produce answer bytes while posted_ plus held_ exceeds bound_. Room is not
 * reserved, so several waiters can pass together and overshoot it. Closing zeroes both counts and
 * frees all waiters.
 */
#include "lib/http/answer_flow.h"

namespace http {

bool AnswerFlow::WaitForRoom(const std::atomic<bool>& gone) {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return closed_ || gone.load() || posted_ + held_ <= bound_; });
  --waiting_;
  return !closed_ && !gone.load();
}

void AnswerFlow::Wake() {
  // Under the lock, a waiter cannot miss this between testing `gone` and sleeping.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void AnswerFlow::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  posted_ = 0;
  held_ = 0;
  cv_.notify_all();
}

void AnswerFlow::Post(std::size_t n) {
  std::lock_guard lock(mu_);
  if (!closed_) posted_ += n;
}

void AnswerFlow::Landed(std::size_t n) {
  std::lock_guard lock(mu_);
  // Close zeroes posted_, so the clamp keeps a late arrival from wrapping it.
  posted_ -= std::min(n, posted_);
  NotifyIfRoomLocked();
}

void AnswerFlow::SetHeld(std::size_t n) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  held_ = n;
  NotifyIfRoomLocked();
}

std::size_t AnswerFlow::unsent() const {
  std::lock_guard lock(mu_);
  return posted_ + held_;
}

void AnswerFlow::NotifyIfRoomLocked() {
  if (waiting_ > 0 && posted_ + held_ <= bound_) cv_.notify_all();
}

}  // namespace http
