#include "lib/http/call_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace http {

struct CallPool::Lane {
  explicit Lane(CallLane l)
      : limits{std::max<std::size_t>(l.max_threads, 1), l.max_queued, l.nice} {}

  const CallLane limits;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  std::size_t idle = 0;                     // threads waiting for a task, guarded by mu
  std::vector<std::thread> threads;         // guarded by mu
  bool stopping = false;                    // guarded by mu
};

CallPool::CallPool(std::vector<CallLane> lanes) {
  if (lanes.empty()) lanes.emplace_back();
  for (const CallLane& l : lanes) lanes_.push_back(std::make_unique<Lane>(l));
}

CallPool::~CallPool() { Stop(); }

CallPool::Lane& CallPool::LaneAt(std::size_t lane) const {
  return *lanes_[std::min(lane, lanes_.size() - 1)];
}

bool CallPool::Submit(std::size_t index, std::function<void()>& task) {
  Lane& lane = LaneAt(index);
  std::lock_guard lock(lane.mu);
  if (lane.stopping) return false;
  // Threads that can take a task without the lane growing past its cap:
  // those waiting for one, and those the lane may still start.
  std::size_t busy = lane.threads.size() - lane.idle;
  std::size_t free = lane.limits.max_threads - busy;
  if (lane.tasks.size() >= free + lane.limits.max_queued) return false;

  lane.tasks.push_back(std::move(task));
  task = nullptr;
  // Each queued task wants a thread of its own: a waiting one is woken,
  // otherwise a new one starts, unless the lane is at its cap (the task then
  // waits for a busy thread).
  if (lane.idle >= lane.tasks.size()) {
    lane.cv.notify_one();
    return true;
  }
  if (lane.threads.size() >= lane.limits.max_threads) return true;
  try {
    lane.threads.emplace_back([&lane] { Work(lane); });
  } catch (const std::system_error&) {
    if (lane.threads.empty()) {
      // No thread of the lane would ever take it.
      task = std::move(lane.tasks.back());
      lane.tasks.pop_back();
      return false;
    }
  }
  return true;
}

void CallPool::Work(Lane& lane) {
  if (lane.limits.nice != 0) {
    // Linux keeps a nice value per thread: this thread's alone.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), lane.limits.nice);
  }
  std::unique_lock lock(lane.mu);
  for (;;) {
    ++lane.idle;
    lane.cv.wait(lock, [&] { return !lane.tasks.empty() || lane.stopping; });
    --lane.idle;
    if (lane.stopping) return;
    std::function<void()> task = std::move(lane.tasks.front());
    lane.tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
}

void CallPool::Stop() {
  for (auto& l : lanes_) {
    Lane& lane = *l;
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(lane.mu);
      lane.stopping = true;
      dropped.swap(lane.tasks);
      threads.swap(lane.threads);
      lane.cv.notify_all();
    }
    dropped.clear();
    for (std::thread& t : threads) {
      assert(t.get_id() != std::this_thread::get_id() && "CallPool::Stop on a call thread");
      t.join();
    }
  }
}

std::size_t CallPool::threads(std::size_t lane) const {
  Lane& l = LaneAt(lane);
  std::lock_guard lock(l.mu);
  return l.threads.size();
}

}  // namespace http
