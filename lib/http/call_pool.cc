#include "lib/http/call_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace http {
namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(30);
// How long a thread that ran out of work keeps looking for the next task
// before it sleeps. A call arriving in that window starts without a wake-up
// (which costs tens of microseconds); at most kMaxSpinning threads look at
// once, so an idle pool costs nothing and a busy one a core at most.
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

struct CallPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  std::atomic<std::size_t> queued{0};       // tasks.size(), for the spinning threads
  std::size_t spinning = 0;                 // threads looking for a task, guarded by mu
  std::size_t idle = 0;                     // threads waiting for a task, guarded by mu
  std::size_t threads = 0;                  // guarded by mu
};

CallPool::CallPool() : state_(std::make_shared<State>()) {}

void CallPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  std::size_t queued = state_->tasks.size();
  state_->queued.store(queued, std::memory_order_release);
  // Every queued task needs a thread of its own: a spinning one takes it
  // unasked, a waiting one is woken, otherwise a new one starts.
  if (state_->spinning >= queued) return;
  if (state_->spinning + state_->idle >= queued) {
    state_->cv.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  try {
    std::thread([s = state_] { Work(s); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task waits for a running thread to take it.
    lock.lock();
    --state_->threads;
    state_->cv.notify_one();
  }
}

void CallPool::Work(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->tasks.empty() && s->spinning < kMaxSpinning) {
      ++s->spinning;
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSpin;
      for (int i = 1; s->queued.load(std::memory_order_acquire) == 0; ++i) {
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --s->spinning;
    }
    if (s->tasks.empty()) {
      ++s->idle;
      bool got = s->cv.wait_for(lock, kIdleLifetime, [&] { return !s->tasks.empty(); });
      --s->idle;
      if (!got) {
        --s->threads;
        return;
      }
    }
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    s->queued.store(s->tasks.size(), std::memory_order_release);
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace http
