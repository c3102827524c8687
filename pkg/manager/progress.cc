#include "pkg/manager/progress.h"

#include <cmath>

#include "lib/base/format.h"
#include "lib/log/log.h"

namespace wukd::manager {
namespace {

struct Progress {
  ProgressQueue queue{10};
  ProgressTable table;
};

// Leaked on purpose: upload tasks may report while the process exits.
Progress& progress() {
  static Progress* p = new Progress();
  return *p;
}

}  // namespace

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

void InitUploadProgress() { progress(); }
ProgressQueue& uploadProgressChan() { return progress().queue; }
ProgressTable& uploadProgressMap() { return progress().table; }

void handleUploadProgress(const std::function<void()>& started) {
  logging::Infof("Start file handle progress");
  if (started) started();
  auto& queue = uploadProgressChan();
  auto& table = uploadProgressMap();
  for (;;) {
    uploadProgressInfo info = queue.Pop();
    std::lock_guard lock(table.mu);
    table.percents[info.absPath] = info.percent;
  }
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
    queue_->Push({absPath, x});
  }
}

}  // namespace wukd::manager
