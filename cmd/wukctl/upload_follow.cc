#include "cmd/wukctl/upload_follow.h"

#include <algorithm>
#include <cmath>

#include "cmd/wukctl/upload_table.h"

namespace wukctl {
namespace {

using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

bool isEnd(UploadState s) { return s == State::ACTIVE || s == State::FAILED; }

// The record of `path` in a listing (newest first): the running one, else
// the newest.
const Upload* recordOf(const Uploads& uploads, const std::string& path) {
  const Upload* newest = nullptr;
  for (const Upload& u : uploads) {
    if (LocalPath(u) != path) continue;
    if (u.running()) return &u;
    if (!newest) newest = &u;
  }
  return newest;
}

}  // namespace

UploadStatus StatusOf(const Upload& u, int64_t size) {
  UploadStatus s;
  s.state = u.upload_state();
  s.percent = u.progress_percentage();
  s.bytes_total = u.bytes_total() > 0 ? u.bytes_total() : size;
  s.bytes_sent = s.state == State::ACTIVE ? s.bytes_total : u.bytes_sent();
  s.rate = u.rate_bytes_per_second();
  s.error = u.error();
  s.resumable = u.resumable();
  s.ended = isEnd(s.state) || !u.running();
  return s;
}

UploadFollower::UploadFollower(const DaemonClient& daemon, std::string path, int64_t size)
    : daemon_(daemon), path_(std::move(path)), size_(size) {}

base::Result<UploadStatus> UploadFollower::Poll() {
  if (!listing_) return pollProgress();
  // Only this file's entries: the list may hold many others.
  veltora::wukd::v1alpha1::services::ListUploadsRequest req;
  req.add_files("files/" + path_);
  auto list = daemon_.ListUploads(req);
  if (!list) {
    if (list.error().code() != base::Code::kUnimplemented) return std::unexpected(list.error());
    listing_ = false;
    return pollProgress();
  }
  const Upload* u = recordOf(list->uploads(), path_);
  if (!u) {
    // Gone after it was listed: its records were discarded (canceled).
    // Not listed yet: a daemon that answers UploadFile before it records
    // the upload; the next poll sees it.
    UploadStatus s;
    s.ended = seen_;
    return s;
  }
  seen_ = true;
  return StatusOf(*u, size_);
}

base::Result<UploadStatus> UploadFollower::pollProgress() {
  auto progress = daemon_.ProgressUploadFile("files/" + path_);
  if (!progress) return std::unexpected(progress.error());
  UploadStatus s;
  s.state = progress->upload_state();
  s.percent = progress->progress_percentage();
  if (s.state == State::ACTIVE) s.percent = 100;
  s.bytes_total = size_;
  s.bytes_sent = std::llround(static_cast<double>(size_) * std::clamp(s.percent, 0.0, 100.0) / 100);
  // A daemon without UploadService cannot cancel, so a path that reads
  // UPLOAD_STATE_UNSPECIFIED is one whose upload task has not recorded its
  // start yet.
  s.ended = isEnd(s.state);
  return s;
}

}  // namespace wukctl
