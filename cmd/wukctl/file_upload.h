// The steps of uploading one local file through the daemon, shared by the
// upload of a file and of a folder: the checks before any call, the digest
// (the daemon's own routine), the request, following the upload to its end,
// and the words for how it ended. Safe from any thread; the steps of one
// file run on one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "cmd/wukctl/daemon_client.h"
#include "cmd/wukctl/upload_follow.h"
#include "lib/base/error.h"

namespace wukctl {

// The path as the daemon is to see it: absolute and without "." or ".."
// parts. Symbolic links stay as they are: the link's path names the upload.
std::string AbsolutePath(const std::string& file);

// Refuses, before any call, what cannot be uploaded: a missing path, a
// directory, anything but a regular file (reading a named pipe or a device
// for the digest may block or never end). Symbolic links are followed.
base::Status CheckUploadable(const std::string& path);

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  int64_t size = 0;
};
// on_read(bytes_read_so_far) is called after every read.
base::Result<FileDigest> DigestFile(const std::string& path,
                                    const std::function<void(int64_t)>& on_read = {});

// What the daemon is asked to do with one file.
struct UploadTarget {
  std::string path;  // absolute
  std::string record;
  std::string storage_uri;
  std::string filename;  // the file's name within the record
};

// UploadFile; a refusal reads "wukd refused the upload: <the daemon's text>".
base::Status StartUpload(const DaemonClient& daemon, const UploadTarget& target,
                         const std::string& sha256);

// Polls until the upload ended, calling on_status after every poll (also
// the last), every `interval`.
base::Result<UploadStatus> FollowUpload(UploadFollower& follower,
                                        std::chrono::milliseconds interval,
                                        const std::function<void(const UploadStatus&)>& on_status);

// Success when the upload reached ACTIVE; otherwise why it did not, e.g.
// "the upload failed: <the daemon's text>; uploading the file again resumes it".
base::Status EndOf(const UploadStatus& s);

}  // namespace wukctl
