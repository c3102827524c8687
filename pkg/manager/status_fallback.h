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

#include "pkg/storage/upload_info.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace wukd::manager {

class StatusFallback {
 public:
  using UploadState = veltora::wukd::v1alpha1::enums::UploadStateEnum::UploadState;

  // After a write of the path's state: kept when the store did not take it.
  void SetState(const std::string& absPath, UploadState state, bool stored) {
    std::lock_guard lock(mu_);
    if (stored) {
      states_.erase(absPath);
    } else {
      states_[absPath] = state;
    }
  }
  // After a write of the path's stored percentage.
  void SetPercent(const std::string& absPath, double percent, bool stored) {
    std::lock_guard lock(mu_);
    if (stored) {
      percents_.erase(absPath);
    } else {
      percents_[absPath] = percent;
    }
  }
  // After a write of the path's info record.
  void SetInfo(const std::string& absPath, const storage::UploadInfoRecord& info, bool stored) {
    std::lock_guard lock(mu_);
    if (stored) {
      infos_.erase(absPath);
    } else {
      infos_[absPath] = info;
    }
  }
  // After a write (an empty text: a removal) of the path's failure text.
  void SetError(const std::string& absPath, const std::string& error, bool stored) {
    std::lock_guard lock(mu_);
    if (stored) {
      errors_.erase(absPath);
    } else {
      errors_[absPath] = error;
    }
  }
  // After every record of the path was removed from the store.
  void Forget(const std::string& absPath) {
    std::lock_guard lock(mu_);
    states_.erase(absPath);
    percents_.erase(absPath);
    infos_.erase(absPath);
    errors_.erase(absPath);
  }
  std::optional<UploadState> State(const std::string& absPath) const {
    std::lock_guard lock(mu_);
    auto it = states_.find(absPath);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<double> Percent(const std::string& absPath) const {
    std::lock_guard lock(mu_);
    auto it = percents_.find(absPath);
    if (it == percents_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<storage::UploadInfoRecord> Info(const std::string& absPath) const {
    std::lock_guard lock(mu_);
    auto it = infos_.find(absPath);
    if (it == infos_.end()) return std::nullopt;
    return it->second;
  }
  // Empty when no failure is to be shown (the store's may be stale).
  std::optional<std::string> Error(const std::string& absPath) const {
    std::lock_guard lock(mu_);
    auto it = errors_.find(absPath);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }
  // Whether some value of the path is kept here.
  bool Has(const std::string& absPath) const {
    std::lock_guard lock(mu_);
    return states_.count(absPath) || percents_.count(absPath) || infos_.count(absPath) ||
           errors_.count(absPath);
  }
  // Every path with a value kept here.
  std::set<std::string> Paths() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [p, _] : states_) out.insert(p);
    for (const auto& [p, _] : percents_) out.insert(p);
    for (const auto& [p, _] : infos_) out.insert(p);
    for (const auto& [p, _] : errors_) out.insert(p);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, UploadState> states_;               // guarded by mu_
  std::map<std::string, double> percents_;                  // guarded by mu_
  std::map<std::string, storage::UploadInfoRecord> infos_;  // guarded by mu_
  std::map<std::string, std::string> errors_;               // guarded by mu_
};

}  // namespace wukd::manager
