/*
 * Keeps a one-way cancelled state under a mutex, with a condition variable for waiters and a
 * callback list for everything else. A child hooks itself into its parent's list, so cancellation
 * travels down the tree as ordinary callbacks, which run with the mutex released.
 */
#include "lib/base/context.h"

namespace base {

Context::Ptr Context::Background() { return Ptr(new Context()); }

std::pair<Context::Ptr, Context::CancelFunc> Context::WithCancel(const Ptr& parent) {
  Ptr child(new Context());
  // Weak, so that neither the parent's list nor the cancel function keeps the child alive.
  std::weak_ptr<Context> weak = child;
  child->parent_ = parent;
  // If the parent is already cancelled this runs at once: the child is returned cancelled, with id
  // 0.
  child->parent_callback_ = parent->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel(Error::Canceled());
  });
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(Error::Canceled());
          }};
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return err_.has_value(); });
}

Context::~Context() {
  // Id 0 matches no entry, since ids start at 1.
  if (auto parent = parent_.lock()) parent->Forget(parent_callback_);
}

Context::CallbackId Context::OnCancel(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      CallbackId id = next_id_++;
      callbacks_.emplace_back(id, std::move(f));
      return id;
    }
  }
  // Outside the lock, because f may call back into this scope and mu_ is not recursive.
  f();
  return 0;
}

void Context::Forget(CallbackId id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
}

size_t Context::PendingCallbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

void Context::Cancel(const Error& err) {
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first cancellation wins, so callbacks run at most once.
    if (err_) return;
    err_ = err;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, f] : callbacks) f();
}

}  // namespace base
