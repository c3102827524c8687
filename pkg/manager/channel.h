// An unbuffered channel between the tasks of one upload: a Send completes
// only when a receiver has taken the value, and every wait also ends when the
// channel's cancellation scope is cancelled, so no task is left waiting once
// the upload has returned.
//
//   auto [ctx, cancel] = base::Context::WithCancel(parent);
//   Channel<int> ch(ctx);
//   std::thread t([&] { while (auto v = ch.Recv()) use(*v); });
//   ch.Send(1);    // true once taken
//   ch.Close();    // receivers see the end after taking what was sent
//
// Thread-safe: any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/context.h"

namespace wukd::manager {

template <class T>
class Channel {
 public:
  explicit Channel(const base::Context::Ptr& ctx) : ctx_(ctx), s_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = s_;
    // Wake every waiter on cancellation; the lock orders the wake-up after a
    // waiter's check of Done().
    ctx_->OnCancel([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands `v` to one receiver. False when the scope was cancelled or the
  // channel closed before a receiver took it (the value is then dropped).
  bool Send(T v) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->slot || s_->closed || ctx_->Done(); });
    if (s_->closed || ctx_->Done()) return false;
    s_->slot = std::move(v);
    uint64_t ticket = ++s_->offered;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->taken >= ticket || ctx_->Done(); });
    if (s_->taken >= ticket) return true;
    s_->slot.reset();  // withdrawn: nobody took it; its ticket counts as done
    ++s_->taken;
    s_->cv.notify_all();
    return false;
  }

  // The next value; nullopt once the scope is cancelled, or when the channel
  // is closed and nothing is on offer.
  std::optional<T> Recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->slot || s_->closed || ctx_->Done(); });
    if (ctx_->Done() || !s_->slot) return std::nullopt;
    std::optional<T> v = std::move(s_->slot);
    s_->slot.reset();
    ++s_->taken;
    s_->cv.notify_all();
    return v;
  }

  // Ends the stream: pending and later Recv calls return nullopt once no
  // value is on offer; later Send calls return false.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> slot;  // the value a sender offers, until taken
    uint64_t offered = 0;   // tickets handed out to senders
    uint64_t taken = 0;     // tickets whose values receivers took
    bool closed = false;
  };

  base::Context::Ptr ctx_;
  std::shared_ptr<State> s_;
};

}  // namespace wukd::manager
