#include "pkg/manager/progress.h"

#include <cmath>

#include "lib/base/format.h"
#include "lib/log/log.h"

namespace wukd::manager {

void ProgressQueue::Push(uploadProgressInfo info) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return items_.size() < capacity_; });
  items_.push_back(std::move(info));
  not_empty_.notify_one();
}

uploadProgressInfo ProgressQueue::Pop() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !items_.empty(); });
  uploadProgressInfo info = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return info;
}

std::optional<uploadProgressInfo> ProgressQueue::PopUntil(const base::Context& stop) {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !items_.empty() || stop.Done(); });
  if (items_.empty()) return std::nullopt;
  uploadProgressInfo info = std::move(items_.front());
  items_.pop_front();
  not_full_.notify_one();
  return info;
}

void ProgressQueue::Wake() {
  std::lock_guard lock(mu_);
  not_empty_.notify_all();
}

void ProgressTable::Claim(const std::string& absPath, uint64_t upload) {
  std::lock_guard lock(mu);
  owners[absPath] = upload;
  percents[absPath] = 0;
}

void ProgressTable::Drop(const std::string& absPath) {
  std::lock_guard lock(mu);
  owners.erase(absPath);
  percents.erase(absPath);
}

void ProgressTable::Apply(const uploadProgressInfo& info) {
  std::lock_guard lock(mu);
  auto owner = owners.find(info.absPath);
  if (owner == owners.end() || owner->second != info.upload) return;
  percents[info.absPath] = info.percent;
}

void handleUploadProgress(UploadProgress& progress, const base::Context::Ptr& stop,
                          const std::function<void()>& started) {
  logging::Infof("Start file handle progress");
  if (started) started();
  auto& queue = progress.queue;
  auto& table = progress.table;
  stop->OnCancel([&queue] { queue.Wake(); });
  while (auto info = queue.PopUntil(*stop)) table.Apply(*info);
}

std::string progressMapText(const std::map<std::string, double>& table) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [path, pct] : table) {
    if (!first) out.push_back(' ');
    first = false;
    out += path;
    out.push_back(':');
    out += base::FloatText(pct);
  }
  out.push_back(']');
  return out;
}

double observedPercent(int64_t current, int64_t total) {
  double x = static_cast<double>(current) * 100 / static_cast<double>(total) * 100;
  return std::round(x) / 100;
}

void uploadProgress::Read(int64_t length) {
  current += length;
  double x = observedPercent(current, total);
  logging::Debugf("upload progress: %v", x);
  if (x > percent) {
    percent = x;
    queue_->Push({absPath, x, upload_});
  }
}

}  // namespace wukd::manager
