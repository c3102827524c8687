// Following one file's upload in the daemon, poll by poll: through
// UploadService's ListUploads (bytes sent, rate, failure text) where the
// daemon offers it, else through FileService's ProgressUploadFile
// (percentage and state only), as an older daemon answers.
//
//   UploadFollower follow(daemon, "/data/a.bin", size);
//   for (;;) {
//     auto s = follow.Poll();
//     if (!s) return s.error();
//     if (s->ended) break;
//   }
//
// One follower belongs to one thread; followers of different files may run
// on different threads over one DaemonClient.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/wukctl/daemon_client.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace wukctl {

using UploadState = veltora::wukd::v1alpha1::enums::UploadStateEnum::UploadState;

struct UploadStatus {
  UploadState state{};
  double percent = 0;      // 0..100 as the daemon reports it
  int64_t bytes_sent = 0;  // of bytes_total; from the percentage on an older daemon
  int64_t bytes_total = 0;
  double rate = 0;         // bytes per second as the daemon measures it; 0: unknown
  std::string error;       // the failure text, when the daemon gives one
  bool resumable = false;  // a new upload of the file continues this one
  // Nothing more will happen: ACTIVE or FAILED, or the upload no longer runs
  // (canceled, stopped), or its record is gone from the listing.
  bool ended = false;
};

// The status an upload's entry tells; `size` stands in for an unknown size.
UploadStatus StatusOf(const veltora::wukd::v1alpha1::services::Upload& u, int64_t size);

class UploadFollower {
 public:
  // path: absolute, as wukctl names the file to the daemon; size: the file's
  // size, used until the daemon reports its own.
  UploadFollower(const DaemonClient& daemon, std::string path, int64_t size);

  // One poll after UploadFile was accepted.
  base::Result<UploadStatus> Poll();

  // Whether the daemon answered ListUploads (false after Unimplemented).
  bool listing() const { return listing_; }

 private:
  base::Result<UploadStatus> pollProgress();

  const DaemonClient& daemon_;
  std::string path_;
  int64_t size_;
  bool listing_ = true;
  bool seen_ = false;  // the listing held the file's record once
};

}  // namespace wukctl
