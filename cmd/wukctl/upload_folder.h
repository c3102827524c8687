// `wukctl upload FOLDER`: every regular file below the folder (symbolic
// links not followed) uploaded to the storage prefix plus its path below the
// folder, each through the steps of one file (file_upload.h): one UploadFile
// call per file, kCallsAtOnce of them at a time, and at most kUploadsAtOnce
// files between their call and their end, which the daemon's WatchUploads
// stream tells (an older daemon without it is polled, kCallsAtOnce files at
// a time). Prints one line per file as it ends, and a summary; or, for
// --json, one document at the end. Runs its uploads on threads of its own
// and joins them before it returns.
#pragma once

#include <string>

#include "cmd/wukctl/daemon_client.h"
#include "lib/base/error.h"

namespace wukctl {

// UploadFile calls at once: each hashes its file here and then waits for the
// daemon's platform round trips and its own digest; a few in flight keep
// the daemon's transfers fed.
constexpr int kCallsAtOnce = 4;
// Files accepted and not yet ended at once: enough to keep the daemon's
// transfer slots (WUKD_MAX_UPLOADS, which still bounds what transfers) busy
// while the next calls are made, few enough that the daemon holds few
// waiting uploads.
constexpr int kUploadsAtOnce = 16;

struct FolderUpload {
  std::string folder;  // absolute
  std::string record;
  // storage://BUCKET/PREFIX; a "/" is added unless it ends in one (an empty
  // prefix puts the files at the bucket's top).
  std::string storage_uri;
  bool json = false;
};

// The storage URI of one file: the prefix (with its "/") and `relative`.
std::string StorageUriFor(const std::string& prefix_uri, const std::string& relative);

// Success when every file reached ACTIVE (also when there is none);
// otherwise "N of M files failed" after every file was tried.
base::Status UploadFolder(const DaemonClient& daemon, const FolderUpload& job);

}  // namespace wukctl
