// `wukctl upload FOLDER`: every regular file below the folder (symbolic
// links not followed) uploaded to the storage prefix plus its path below the
// folder, kUploadsAtOnce at a time, each through the steps of one file
// (file_upload.h). Prints one line per file as it ends, and a summary; or,
// for --json, one document at the end. Runs its uploads on threads of its
// own and joins them before it returns.
#pragma once

#include <string>

#include "cmd/wukctl/daemon_client.h"
#include "lib/base/error.h"

namespace wukctl {

// Few enough not to crowd the daemon (each upload of a large file runs four
// part workers of its own), enough to hide the digest and the request of
// one file behind the transfer of another.
constexpr int kUploadsAtOnce = 4;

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
