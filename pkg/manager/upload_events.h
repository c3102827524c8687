// Changes of uploads pushed to watchers: the engine publishes which path
// changed and how (progress, state, records dropped); every watcher has a
// queue of its own that coalesces by path, so it holds at most one entry per
// path, and a bound on those entries. A watcher reads the current figures of
// a path itself when it takes the path's entry: the queue carries no
// figures, only that they changed.
//
//   auto watch = events.Watch({.paths = {"/data/a.bin"}});
//   while (auto batch = watch->Next(done)) {
//     if (batch->resync) ...;                   // fell behind: start over
//     for (auto& e : batch->events) ...;        // e.path, e.change
//   }
//   events.Publish("/data/a.bin", UploadChange::kState);   // any thread
//   events.Close();                             // every Next returns nullopt
//
// Pace: a state change or a removal is due at once; progress alone at most
// once every progressEvery (all pending progress together), so a fast upload
// never floods a slow reader. A watcher that lets more than maxPending paths
// pend loses them and is told to resync: nothing grows without bound, and
// Publish never waits for a reader.
//
// Thread-safety: every member may be called from any thread. Publish takes
// the hub's lock and each interested watch's lock for a map operation only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/context.h"

namespace wukd::manager {

// How a path changed; a stronger change takes the place of a weaker one
// pending for the same path.
enum class UploadChange { kProgress = 0, kState = 1, kRemoved = 2 };

struct UploadEvent {
  std::string path;
  UploadChange change = UploadChange::kProgress;
};

struct WatchOptions {
  // Only these paths; empty: every path.
  std::set<std::string> paths;
  // Progress of running uploads reaches the watcher at most this often.
  std::chrono::milliseconds progressEvery{200};
  // Paths pending at most; one more and the watcher must resync.
  size_t maxPending = 4096;
};

class UploadWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Batch {
    // Each path once, in the order their first change came.
    std::vector<UploadEvent> events;
    // The queue overflowed and was emptied: what changed meanwhile is lost,
    // so the watcher should read everything it watches again.
    bool resync = false;
  };

  explicit UploadWatch(WatchOptions options);
  UploadWatch(const UploadWatch&) = delete;
  UploadWatch& operator=(const UploadWatch&) = delete;

  // Waits until something is due; nullopt once the watch was closed or
  // `until` is cancelled (null: only the close ends the wait).
  std::optional<Batch> Next(const base::Context::Ptr& until);

  bool Wants(const std::string& path) const;
  // Paths pending now (tests).
  size_t Pending() const;

 private:
  friend class UploadEvents;
  void offer(const std::string& path, UploadChange change);
  void close();

  const WatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UploadEvent> pending_;               // guarded by mu_
  std::unordered_map<std::string, size_t> index_;  // guarded by mu_: path -> pending_ slot
  bool due_ = false;                  // guarded by mu_: a state change or removal pends
  bool overflowed_ = false;           // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  Clock::time_point lastProgress_{};  // guarded by mu_: when progress was last handed out
};

class UploadEvents {
 public:
  // A new watch; it sees what is published from now on.
  std::shared_ptr<UploadWatch> Watch(WatchOptions options = {});
  void Publish(const std::string& path, UploadChange change);
  // Ends every watch, and those made later; returns how many were open.
  size_t Close();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<UploadWatch>> watches_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

}  // namespace wukd::manager
