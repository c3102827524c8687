/*
 * Keeps at most one reservation per path, so an upload and a discard cannot hold the same path at
 * once. A caller reserves a path, may attach its live upload, and gives the path back with
 * Unreserve, naming its reservation by id. A request that matches a running one shares its
 * Admission, whose result Settle stores and AwaitSettled waits for. mu_ guards all of this, and
 * idle_ wakes every kind of waiter to check its own condition again.
 */
#include "pkg/manager/upload_registry.h"

#include <utility>

#include "lib/base/format.h"

namespace wukd::manager {

UploadRegistry::UploadRegistry() {
  std::tie(life_, endLife_) = base::Context::WithCancel(base::Context::Background());
}

// Needs mu_ held. A cancelled upload cannot be joined, though it still holds the path until it is
// released.
std::shared_ptr<Admission> UploadRegistry::sameRequest(const std::string& absPath,
                                                       const Admission& a) {
  auto it = running_.find(absPath);
  if (it == running_.end() || !it->second.admission || it->second.canceled) return nullptr;
  const Admission& r = *it->second.admission;
  bool same = r.sha256 == a.sha256 && r.request.recordName == a.request.recordName &&
              r.request.storageUri == a.request.storageUri &&
              r.request.filename == a.request.filename;
  return same ? it->second.admission : nullptr;
}

std::shared_ptr<Admission> UploadRegistry::SameRequest(const std::string& absPath,
                                                       const Admission& a) {
  std::lock_guard lock(mu_);
  return sameRequest(absPath, a);
}

base::Result<UploadRegistry::Reserved> UploadRegistry::Reserve(
    const std::string& absPath, bool discard, std::shared_ptr<Admission> admission) {
  std::lock_guard lock(mu_);
  return reserve(absPath, discard, std::move(admission));
}

base::Result<UploadRegistry::Reserved> UploadRegistry::ReserveAfterDiscard(
    const std::string& absPath, std::shared_ptr<Admission> admission) {
  std::unique_lock lock(mu_);
  // A discard always ends (the pruner's check of one path, a cancel's abort),
  // and Stop ends the wait too.
  idle_.wait(lock, [&] {
    auto it = running_.find(absPath);
    return stopping_ || it == running_.end() || !it->second.discard;
  });
  // Still under the lock of the wait, so no other caller can take the path in between. A running
  // upload is not waited for: reserve joins or refuses it.
  return reserve(absPath, false, std::move(admission));
}

base::Result<UploadRegistry::Reserved> UploadRegistry::reserve(
    const std::string& absPath, bool discard, std::shared_ptr<Admission> admission) {
  if (stopping_) return base::Fail("Upload manager is stopping");
  if (auto it = running_.find(absPath); it != running_.end()) {
    if (admission) {
      // Joining reserves nothing: the id is 0 and the context null, and the caller gets the
      // admission to wait on.
      if (auto joined = sameRequest(absPath, *admission)) return Reserved{0, nullptr, joined};
    }
    if (it->second.discard) {
      return base::Fail(base::Sprintf("Upload of file: %s is being discarded", absPath));
    }
    return base::Fail(base::Sprintf("Upload of file: %s is already running", absPath));
  }
  Reservation r;
  // A fresh id keeps a late caller off its successor: if 7 was released and the path reserved
  // again as 8, Unreserve with 7 erases nothing.
  r.id = ++lastUpload_;
  r.discard = discard;
  r.admission = std::move(admission);
  // Derived from the registry's life: Stop ends a digest check too.
  std::tie(r.ctx, r.cancel) = base::Context::WithCancel(life_);
  Reserved out{r.id, r.ctx, nullptr};
  running_.emplace(absPath, std::move(r));
  return out;
}

void UploadRegistry::Unreserve(const std::string& absPath, uint64_t id,
                               std::optional<UploadChange> publish) {
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(absPath); it != running_.end() && it->second.id == id) {
      running_.erase(it);
    }
  }
  // Published after the erase, so a watcher that reads the path on this event no longer finds this
  // reservation, and without holding mu_ while the watch locks are taken.
  if (publish) events_.Publish(absPath, *publish);
  std::lock_guard lock(mu_);
  idle_.notify_all();
}

void UploadRegistry::Settle(const std::shared_ptr<Admission>& a, const base::Status& st) {
  std::lock_guard lock(mu_);
  // The result lives in the shared admission, so joiners can still read it after the path was
  // released.
  a->checked = st;
  idle_.notify_all();
}

bool UploadRegistry::Settled(const Admission& a) {
  std::lock_guard lock(mu_);
  return a.checked.has_value();
}

base::Status UploadRegistry::AwaitSettled(const std::shared_ptr<Admission>& a) {
  std::unique_lock lock(mu_);
  // The check always ends: in acceptance, a refusal, a cancel, or the stop.
  idle_.wait(lock, [&] { return a->checked.has_value(); });
  return *a->checked;
}

std::optional<UploadRegistry::Scope> UploadRegistry::Attach(const std::string& absPath, uint64_t id,
                                                            std::shared_ptr<LiveUpload> live) {
  std::lock_guard lock(mu_);
  auto it = running_.find(absPath);
  // A path released or reserved anew gets no scope; otherwise the upload shows in Running from
  // here on.
  if (it == running_.end() || it->second.id != id) return std::nullopt;
  it->second.live = std::move(live);
  return Scope{it->second.ctx, it->second.cancel};
}

std::map<std::string, std::shared_ptr<LiveUpload>> UploadRegistry::Running() {
  std::map<std::string, std::shared_ptr<LiveUpload>> out;
  std::lock_guard lock(mu_);
  for (const auto& [path, r] : running_) {
    if (r.live) out.emplace(path, r.live);
  }
  return out;
}

std::shared_ptr<LiveUpload> UploadRegistry::RunningOf(const std::string& absPath) {
  std::lock_guard lock(mu_);
  auto it = running_.find(absPath);
  return it == running_.end() ? nullptr : it->second.live;
}

std::optional<UploadRegistry::Holder> UploadRegistry::MarkCanceled(const std::string& absPath) {
  std::lock_guard lock(mu_);
  auto it = running_.find(absPath);
  if (it == running_.end()) return std::nullopt;
  Reservation& r = it->second;
  Holder h{r.id, r.discard, nullptr};
  // Only the first cancel of an upload gets the cancel function; a discard or a repeat gets the
  // holder without it, and can still wait by its id. The function is returned, not called, because
  // a cancellation runs wake-ups and mu_ is held here.
  if (!r.discard && !r.canceled) {
    r.canceled = true;
    h.cancel = r.cancel;
  }
  return h;
}

bool UploadRegistry::Canceled(const std::string& absPath, uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(absPath);
  return it != running_.end() && it->second.id == id && it->second.canceled;
}

void UploadRegistry::WaitReleased(const std::string& absPath, uint64_t id) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] {
    auto now = running_.find(absPath);
    // A newer reservation also ends the wait: waiting for 7 returns once the path is free or held
    // by 8.
    return now == running_.end() || now->second.id != id;
  });
}

void UploadRegistry::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_.empty(); });
}

void UploadRegistry::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before endLife_, so nothing new is reserved once the cancellation starts.
    stopping_ = true;
    idle_.notify_all();  // a ReserveAfterDiscard waiting gives up
  }
  // Outside the lock: a cancellation runs the wake-ups of whatever waits.
  endLife_();
}

bool UploadRegistry::Stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

}  // namespace wukd::manager
