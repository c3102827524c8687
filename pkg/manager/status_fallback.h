// The states, percentages, info records and failure texts that the store did
// not take. When a write of one of them fails (the store could not be opened,
// or refuses writes), the value is kept here instead, and queries read it
// before the store, so that a poll or the upload list still sees the real
// state; the next write the store takes makes the copy here go.
//
//   fallback.SetState(path, FAILED, /*stored=*/st.has_value());
//   if (auto s = fallback.State(path)) return *s;   // else read the store
//
// Thread-safe: one lock, held only for a map operation (polls never wait on
// an upload).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "lib/base/error.h"
#include "pkg/storage/upload_info.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace wukd::manager {

class StatusFallback {
 public:
  using UploadState = veltora::wukd::v1alpha1::enums::UploadStateEnum::UploadState;

  // After a write of the path's state: kept when the store did not take it.
  void SetState(const std::string& absPath, UploadState state, bool stored) {
    Keep(absPath, &Kept::state, state, stored);
  }
  // After a write of the path's stored percentage.
  void SetPercent(const std::string& absPath, double percent, bool stored) {
    Keep(absPath, &Kept::percent, percent, stored);
  }
  // After a write of the path's info record.
  void SetInfo(const std::string& absPath, const storage::UploadInfoRecord& info, bool stored) {
    Keep(absPath, &Kept::info, info, stored);
  }
  // After a write (an empty text: a removal) of the path's failure text.
  void SetError(const std::string& absPath, const std::string& error, bool stored) {
    Keep(absPath, &Kept::error, error, stored);
  }
  // A bookkeeping write of the path's upload failed: what the daemon could
  // not record, shown with the upload until its next upload starts. The
  // first failure of an upload is kept.
  void Warn(const std::string& absPath, const base::Error& err) {
    std::lock_guard lock(mu_);
    auto& kept = kept_[absPath];
    if (!kept.warning) kept.warning = BookkeepingWarning(err);
  }
  // A new upload of the path starts: no warning yet.
  void ClearWarning(const std::string& absPath) {
    Keep(absPath, &Kept::warning, std::string(), /*stored=*/true);
  }
  std::optional<std::string> Warning(const std::string& absPath) const {
    return Read(absPath, &Kept::warning);
  }
  // "Upload records not stored: <err>; ..." (what a restart then loses).
  static std::string BookkeepingWarning(const base::Error& err) {
    return "Upload records not stored: " + err.text() +
           "; the upload is not listed after a restart, and one cut off starts over";
  }

  // After every record of the path was removed from the store.
  void Forget(const std::string& absPath) {
    std::lock_guard lock(mu_);
    kept_.erase(absPath);
  }
  std::optional<UploadState> State(const std::string& absPath) const {
    return Read(absPath, &Kept::state);
  }
  std::optional<double> Percent(const std::string& absPath) const {
    return Read(absPath, &Kept::percent);
  }
  std::optional<storage::UploadInfoRecord> Info(const std::string& absPath) const {
    return Read(absPath, &Kept::info);
  }
  // Empty when no failure is to be shown (the store's may be stale).
  std::optional<std::string> Error(const std::string& absPath) const {
    return Read(absPath, &Kept::error);
  }
  // Whether some value of the path is kept here.
  bool Has(const std::string& absPath) const {
    std::lock_guard lock(mu_);
    return kept_.count(absPath) > 0;
  }
  // Every path with a value kept here.
  std::set<std::string> Paths() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [p, _] : kept_) out.insert(p);
    return out;
  }

 private:
  // What the store did not take of one path; a path with nothing kept has
  // no entry.
  struct Kept {
    std::optional<UploadState> state;
    std::optional<double> percent;
    std::optional<storage::UploadInfoRecord> info;
    std::optional<std::string> error;
    std::optional<std::string> warning;  // not a record the store missed: it is never stored
    bool empty() const { return !state && !percent && !info && !error && !warning; }
  };

  template <class T, class V>
  void Keep(const std::string& absPath, std::optional<T> Kept::*field, V&& value, bool stored) {
    std::lock_guard lock(mu_);
    if (!stored) {
      kept_[absPath].*field = std::forward<V>(value);
      return;
    }
    auto it = kept_.find(absPath);
    if (it == kept_.end()) return;
    (it->second.*field).reset();
    if (it->second.empty()) kept_.erase(it);
  }
  template <class T>
  std::optional<T> Read(const std::string& absPath, std::optional<T> Kept::*field) const {
    std::lock_guard lock(mu_);
    auto it = kept_.find(absPath);
    if (it == kept_.end()) return std::nullopt;
    return it->second.*field;
  }

  mutable std::mutex mu_;
  std::map<std::string, Kept> kept_;  // guarded by mu_
};

}  // namespace wukd::manager
