// The states and percentages that the store did not take. When a write of a
// path's state or stored percentage fails (the store could not be opened, or
// refuses writes), the value is kept here instead, and progress queries read
// it before the store, so that a poll still sees the real state; the next
// write the store takes makes the copy here go.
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
#include <string>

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

 private:
  mutable std::mutex mu_;
  std::map<std::string, UploadState> states_;  // guarded by mu_
  std::map<std::string, double> percents_;     // guarded by mu_
};

}  // namespace wukd::manager
