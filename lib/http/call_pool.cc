#include "lib/http/call_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace http {
namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(30);
}  // namespace

struct CallPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  std::size_t idle = 0;                     // threads waiting for a task, guarded by mu
  std::size_t threads = 0;                  // guarded by mu
};

CallPool::CallPool() : state_(std::make_shared<State>()) {}

void CallPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  if (state_->idle >= state_->tasks.size()) {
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
