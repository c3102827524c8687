// A cancellation scope shared by the tasks of one piece of work (a server run,
// one upload): cancelling it wakes everything that waits on it, and scopes
// derived from it are cancelled with it.
//
//   auto ctx = base::Context::Background();
//   auto [child, cancel] = base::Context::WithCancel(ctx);
//   std::thread t([c = child] { c->Wait(); /* cancelled */ });
//   cancel();
//
// A callback registered with OnCancel for work that ends before the scope
// does is taken back with Forget, so that a long-lived scope does not collect
// the callbacks of every request made under it; a child scope takes its own
// back from its parent when it is destroyed.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using CancelFunc = std::function<void()>;
  using CallbackId = uint64_t;

  // A scope that nothing cancels.
  static Ptr Background();
  // A child scope and the function that cancels it (and its own children).
  static std::pair<Ptr, CancelFunc> WithCancel(const Ptr& parent);

  // Nothing before cancellation; then Error::Canceled().
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Blocks until cancelled.
  void Wait() const;
  // Blocks until cancelled or the time passed; true when cancelled.
  bool WaitFor(std::chrono::milliseconds d) const;
  // Runs f once the scope is cancelled (at once if it already is). f must not
  // block; it runs on the cancelling thread. The id takes it back (Forget).
  CallbackId OnCancel(std::function<void()> f);
  // Drops a callback that has not run yet; nothing happens once it ran.
  void Forget(CallbackId id);
  // Callbacks registered and not yet run or forgotten (for tests).
  size_t PendingCallbacks() const;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  Context() = default;
  void Cancel(const Error& err);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;                                             // guarded by mu_
  CallbackId next_id_ = 1;                                               // guarded by mu_
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;  // guarded by mu_
  // The parent's callback that cancels this scope, taken back on destruction.
  std::weak_ptr<Context> parent_;
  CallbackId parent_callback_ = 0;
};

}  // namespace base
