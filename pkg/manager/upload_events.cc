/*
 * Queues upload changes for each watcher and hands them out in batches. Publish passes a change to
 * the live watches that want the path; offer merges it into the watch's queue under the watch's
 * own lock, and Next, on the reader's thread, takes the whole queue once it is due. index_ maps a
 * path to its slot in pending_, so the two must change together. Where both locks are held, the
 * hub's is taken first.
 */
#include "pkg/manager/upload_events.h"

#include <algorithm>

namespace wukd::manager {

UploadWatch::UploadWatch(WatchOptions options) : options_(std::move(options)) {}

bool UploadWatch::Wants(const std::string& path) const {
  return options_.paths.empty() || options_.paths.count(path) > 0;
}

size_t UploadWatch::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void UploadWatch::offer(const std::string& path, UploadChange change) {
  std::lock_guard lock(mu_);
  if (closed_ || overflowed_) return;
  // A path already pending needs no new slot, so it merges even at the bound. With maxPending 3
  // and /a, /b, /c pending, another /a merges, while /d empties the queue.
  if (auto it = index_.find(path); it != index_.end()) {
    UploadChange& pending = pending_[it->second].change;
    pending = std::max(pending, change);
  } else if (pending_.size() >= options_.maxPending) {
    // The reader is far behind: drop the queue instead of growing it.
    pending_.clear();
    index_.clear();
    // Left set, it would make the Next after the resync return an empty batch at once.
    due_ = false;
    overflowed_ = true;
    cv_.notify_all();
    return;
  } else {
    index_.emplace(path, pending_.size());
    pending_.push_back({path, change});
  }
  if (change != UploadChange::kProgress) {
    due_ = true;
    cv_.notify_all();
  } else if (pending_.size() == 1) {
    cv_.notify_all();  // a waiter with nothing pending starts its progress clock
  }
}

void UploadWatch::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<UploadWatch::Batch> UploadWatch::Next(const base::Context::Ptr& until) {
  base::Context::CallbackId wake = 0;
  if (until) {
    // The lock orders the wake-up after a waiter's check of Done().
    wake = until->OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }
  std::optional<Batch> out;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_ || (until && until->Done())) break;
      if (overflowed_) {
        overflowed_ = false;
        out = Batch{{}, true};
        break;
      }
      Clock::time_point now = Clock::now();
      Clock::time_point progressDue = lastProgress_ + options_.progressEvery;
      if (due_ || (!pending_.empty() && now >= progressDue)) {
        out = Batch{std::move(pending_), false};
        pending_.clear();
        index_.clear();
        due_ = false;
        // A batch sent for a state change restarts the progress clock too: sent at 0 ms with a 200
        // ms pace, it makes progress published at 50 ms wait until 200 ms.
        lastProgress_ = now;
        break;
      }
      if (pending_.empty()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, progressDue);
      }
    }
  }
  if (until) until->Forget(wake);
  return out;
}

std::shared_ptr<UploadWatch> UploadEvents::Watch(WatchOptions options) {
  auto watch = std::make_shared<UploadWatch>(std::move(options));
  std::lock_guard lock(mu_);
  if (closed_) {
    watch->close();
    return watch;
  }
  // Drop the entries of watches that have gone.
  std::erase_if(watches_, [](const std::weak_ptr<UploadWatch>& w) { return w.expired(); });
  watches_.push_back(watch);
  return watch;
}

void UploadEvents::Publish(const std::string& path, UploadChange change) {
  std::lock_guard lock(mu_);
  for (const auto& weak : watches_) {
    if (auto w = weak.lock(); w && w->Wants(path)) w->offer(path, change);
  }
}

size_t UploadEvents::Close() {
  // Strong references keep the watches alive until they are closed below, outside the hub's lock.
  std::vector<std::shared_ptr<UploadWatch>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& weak : watches_) {
      if (auto w = weak.lock()) open.push_back(std::move(w));
    }
    watches_.clear();
  }
  for (const auto& w : open) w->close();
  return open.size();
}

}  // namespace wukd::manager
