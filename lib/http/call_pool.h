// The call threads of a server, in lanes: each lane has its own thread cap
// and its own bounded queue, so calls of one kind (say, slow uploads that
// hold their thread for seconds) can fill their lane without delaying calls
// of another. Within a lane a submitted task starts at once on an idle thread
// or on a new one while the lane is below its cap; at the cap it waits in the
// lane's queue; when the queue is full too, Submit refuses it.
//
//   CallPool pool({{.max_threads = 16, .max_queued = 256}, {.max_threads = 8, .max_queued = 64}});
//   std::function<void()> task = [] { ... };
//   if (!pool.Submit(1, task)) { /* lane 1 is full: `task` is untouched */ }
//
// Threads start as tasks need them, up to the lane's cap, and then stay,
// each waiting for the lane's next task; Stop (or the destructor) joins them.
//
// Thread-safe: Submit may be called from any thread. Stop and the destructor
// must not run on one of the pool's threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace http {

struct CallLane {
  // Threads running the lane's tasks at once; at least 1.
  std::size_t max_threads = 64;
  // Tasks waiting for a thread once all of them are busy.
  std::size_t max_queued = 512;
  // The nice value of the lane's threads (0: the process's own). A lane of
  // CPU-heavy calls at a higher value leaves the cores to the others first.
  // Threads a task starts inherit it.
  int nice = 0;
};

class CallPool {
 public:
  explicit CallPool(std::vector<CallLane> lanes = {CallLane{}});
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `task` on a thread of `lane` (the last lane when out of range), now
  // or once a thread is free, and leaves `task` empty. Returns false, with
  // `task` unchanged, when the lane's threads are at their cap and its queue
  // is full, or after Stop. A task must not throw; if one does, the exception
  // is swallowed so the thread survives.
  bool Submit(std::size_t lane, std::function<void()>& task);

  // Drops the queued tasks (destroyed here, never run), waits for the running
  // ones to return and joins every thread. Submit fails afterwards.
  void Stop();

  // Threads of `lane` alive now, for tests and figures.
  std::size_t threads(std::size_t lane) const;

 private:
  struct Lane;
  static void Work(Lane& lane);
  Lane& LaneAt(std::size_t lane) const;

  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace http
