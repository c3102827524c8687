#include "lib/http/call_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace http {
namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(30);
// How long a thread that ran out of work keeps looking for the next task
// before it sleeps. A call arriving in that window starts without a wake-up
// (which costs tens of microseconds); at most kMaxSpinning threads of a lane
// look at once, so an idle pool costs nothing and a busy one a core per lane
// at most.
constexpr auto kSpin = std::chrono::microseconds(100);
constexpr std::size_t kMaxSpinning = 1;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

struct CallPool::Lane {
  explicit Lane(CallLane l)
      : limits{std::max<std::size_t>(l.max_threads, 1), l.max_queued, l.nice} {}

  const CallLane limits;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  std::atomic<std::size_t> queued{0};       // tasks.size(), for the spinning thread
  std::size_t spinning = 0;                 // threads looking for a task, guarded by mu
  std::size_t idle = 0;                     // threads waiting for a task, guarded by mu
  std::list<std::thread> live;              // threads not yet ending, guarded by mu
  std::thread ended;      // the last thread that ended by itself, not yet joined; guarded by mu
  bool stopping = false;  // guarded by mu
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
  // those looking or waiting for one, and those the lane may still start.
  std::size_t busy = lane.live.size() - lane.spinning - lane.idle;
  std::size_t free = lane.limits.max_threads - busy;
  if (lane.tasks.size() >= free + lane.limits.max_queued) return false;

  lane.tasks.push_back(std::move(task));
  task = nullptr;
  std::size_t queued = lane.tasks.size();
  lane.queued.store(queued, std::memory_order_release);
  // Each queued task wants a thread of its own: a spinning one takes it
  // unasked, a waiting one is woken, otherwise a new one starts, unless the
  // lane is at its cap (the task then waits for a busy thread).
  if (lane.spinning >= queued) return true;
  if (lane.spinning + lane.idle >= queued) {
    lane.cv.notify_one();
    return true;
  }
  if (lane.live.size() >= lane.limits.max_threads) return true;
  auto self = lane.live.emplace(lane.live.end());
  try {
    // Started under the lock, so the thread finds its handle in place.
    *self = std::thread([&lane, self] { Work(lane, self); });
  } catch (const std::system_error&) {
    lane.live.erase(self);
    if (lane.live.empty()) {
      // No thread of the lane would ever take it.
      task = std::move(lane.tasks.back());
      lane.tasks.pop_back();
      lane.queued.store(lane.tasks.size(), std::memory_order_release);
      return false;
    }
  }
  return true;
}

void CallPool::Work(Lane& lane, std::list<std::thread>::iterator self) {
  if (lane.limits.nice != 0) {
    // Linux keeps a nice value per thread: this thread's alone.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), lane.limits.nice);
  }
  std::unique_lock lock(lane.mu);
  for (;;) {
    if (lane.stopping) return;
    if (lane.tasks.empty() && lane.spinning < kMaxSpinning) {
      ++lane.spinning;
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSpin;
      for (int i = 1; lane.queued.load(std::memory_order_acquire) == 0; ++i) {
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --lane.spinning;
      if (lane.stopping) return;
    }
    if (lane.tasks.empty()) {
      ++lane.idle;
      bool got = lane.cv.wait_for(lock, kIdleLifetime,
                                  [&] { return !lane.tasks.empty() || lane.stopping; });
      --lane.idle;
      if (lane.stopping) return;
      if (!got) {
        // Idle for long: end, leaving this thread's handle to be joined by
        // the next thread that ends (or by Stop), and join the previous one.
        std::thread me = std::move(*self);
        lane.live.erase(self);
        std::thread previous = std::exchange(lane.ended, std::move(me));
        lock.unlock();
        if (previous.joinable()) previous.join();
        return;
      }
    }
    std::function<void()> task = std::move(lane.tasks.front());
    lane.tasks.pop_front();
    lane.queued.store(lane.tasks.size(), std::memory_order_release);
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
    std::list<std::thread> live;
    std::thread ended;
    {
      std::lock_guard lock(lane.mu);
      lane.stopping = true;
      dropped.swap(lane.tasks);
      lane.queued.store(0, std::memory_order_release);
      live.swap(lane.live);
      ended = std::move(lane.ended);
      lane.cv.notify_all();
    }
    dropped.clear();
    for (std::thread& t : live) {
      assert(t.get_id() != std::this_thread::get_id() && "CallPool::Stop on a call thread");
      t.join();
    }
    if (ended.joinable()) ended.join();
  }
}

std::size_t CallPool::threads(std::size_t lane) const {
  Lane& l = LaneAt(lane);
  std::lock_guard lock(l.mu);
  return l.live.size();
}

}  // namespace http
