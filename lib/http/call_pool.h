// A growing pool of call threads: every submitted task starts at once on an
// idle thread or on a new one, so a long task never holds back another.
// A thread that runs out of work first looks for the next task for a
// moment (one thread at a time), so back-to-back calls start without a
// wake-up. Threads that stay idle for a while end. Tasks may outlive the pool
// object: the threads keep the shared state alive until they end.
//
// Thread-safe: Submit may be called from any thread.
#pragma once

#include <functional>
#include <memory>

namespace http {

class CallPool {
 public:
  CallPool();
  // Runs task on a call thread. A task must not throw; if one does, the
  // exception is swallowed so the thread survives.
  void Submit(std::function<void()> task);

 private:
  struct State;
  static void Work(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace http
