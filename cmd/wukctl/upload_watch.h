// Following uploads through the daemon's WatchUploads stream: one stream, on
// a thread of its own, for all the files of one wukctl run; each file's
// upload is followed from its acceptance to its end, which is seen the
// moment the daemon pushes it.
//
//   auto watcher = UploadWatcher::Open(daemon, {"/data/a.bin"});
//   if (!watcher && watcher.error().code() == base::Code::kUnimplemented) ...;  // poll instead
//   (*watcher)->Follow("/data/a.bin", size, on_status, on_end);  // before UploadFile
//   ... UploadFile ...                          // on failure: (*watcher)->Drop("/data/a.bin")
//
// An upload is this run's own when its entry started after Follow was
// called (the daemon records the start when it accepts the upload, on this
// machine's clock); older records of the same path in the stream are not
// taken for it. Only the files being followed keep an entry here, so the
// watcher's memory follows the uploads under way, not the folder's size.
//
// Thread-safety: every member may be called from any thread; the callbacks
// run on the watcher's thread, one at a time, and must not call the watcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/wukctl/daemon_client.h"
#include "cmd/wukctl/upload_follow.h"

namespace wukctl {

class UploadWatcher {
 public:
  using OnStatus = std::function<void(const UploadStatus&)>;
  // The last status (ended set), or why the watch ended first.
  using OnEnd = std::function<void(const base::Result<UploadStatus>&)>;

  // Opens a stream of the uploads of `paths` (absolute; empty: every upload)
  // and waits until the daemon has sent what it knew. A daemon without
  // WatchUploads answers with code Unimplemented.
  static base::Result<std::unique_ptr<UploadWatcher>> Open(const DaemonClient& daemon,
                                                           std::vector<std::string> paths);
  ~UploadWatcher();  // ends the stream and joins its thread
  UploadWatcher(const UploadWatcher&) = delete;
  UploadWatcher& operator=(const UploadWatcher&) = delete;

  // Follows the next upload of `path` (size: the file's, until the daemon
  // reports its own): on_status at each change, then on_end once it ended.
  void Follow(const std::string& path, int64_t size, OnStatus on_status, OnEnd on_end);
  // Stops following `path` (its UploadFile failed); no callback runs after.
  // False when its end had come already (on_end ran).
  bool Drop(const std::string& path);

 private:
  struct Followed {
    std::chrono::system_clock::time_point since;
    int64_t size = 0;
    OnStatus on_status;
    OnEnd on_end;
    bool seen = false;  // an entry of this upload came
  };

  explicit UploadWatcher(const DaemonClient& daemon);
  void run(std::vector<std::string> files);
  base::Status take(const veltora::wukd::v1alpha1::services::WatchUploadsResponse& msg);

  const DaemonClient& daemon_;
  base::Context::Ptr stop_;
  base::Context::CancelFunc cancel_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool synced_ = false;                     // guarded by mu_
  std::optional<base::Status> ended_;       // guarded by mu_: how the stream ended
  std::map<std::string, Followed> follow_;  // guarded by mu_
  // Serialises the callbacks with Drop: none runs once Drop returned.
  std::mutex callbacks_;
};

}  // namespace wukctl
