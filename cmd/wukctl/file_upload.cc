/*
 * Provides the steps that take one local file through the daemon, kept apart so that callers can
 * show progress between them. A path is made absolute and checked, its digest computed, and both
 * go into the request of StartUpload. FollowUpload then polls to a final status, which EndOf turns
 * into success or a readable reason. Nothing is shared between the steps except what the caller
 * passes along.
 */
#include "cmd/wukctl/file_upload.h"

#include <filesystem>
#include <thread>

#include "pkg/util/file.h"

namespace wukctl {
namespace {

namespace fs = std::filesystem;
using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

}  // namespace

// Works on the text alone: "/a/link/../b" becomes "/a/b" even where link points elsewhere. If the
// absolute path cannot be formed, the input comes back unchanged.
std::string AbsolutePath(const std::string& file) {
  std::error_code ec;
  auto abs = fs::absolute(file, ec);
  return ec ? file : abs.lexically_normal().string();
}

base::Status CheckUploadable(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // The status is that of a link's target, so a link pointing to nothing is also reported as no
  // such file.
  if (ec || !fs::exists(status)) return base::Fail("no such file: " + path);
  if (fs::is_directory(status)) return base::Fail(path + " is a directory, not a file");
  if (!fs::is_regular_file(status)) return base::Fail(path + " is not a regular file");
  return {};
}

base::Result<FileDigest> DigestFile(const std::string& path,
                                    const std::function<void(int64_t)>& on_read) {
  auto digest = wukd::util::CalSha256AndSize(path, on_read);
  if (!digest) return std::unexpected(digest.error());
  return FileDigest{digest->first, digest->second};
}

base::Status StartUpload(const DaemonClient& daemon, const UploadTarget& target,
                         const std::string& sha256) {
  veltora::wukd::v1alpha1::services::UploadFileRequest req;
  // The path is absolute and keeps its leading slash, so "/tmp/x" is sent as "files//tmp/x".
  req.set_name("files/" + target.path);
  req.set_sha256(sha256);
  req.set_storage_uri(target.storage_uri);
  req.set_filename(target.filename);
  req.set_record(target.record);
  if (auto st = daemon.UploadFile(req); !st) {
    return std::unexpected(st.error().Wrap("wukd refused the upload"));
  }
  return {};
}

base::Result<UploadStatus> FollowUpload(UploadFollower& follower,
                                        std::chrono::milliseconds interval,
                                        const std::function<void(const UploadStatus&)>& on_status) {
  // Polls before the first sleep, so an upload that has already ended returns without waiting.
  // There is no time limit here: only an ended status or a failed poll leaves the loop.
  for (;;) {
    auto s = follower.Poll();
    if (!s) return s;
    if (on_status) on_status(*s);
    if (s->ended) return s;
    std::this_thread::sleep_for(interval);
  }
}

// Meant for a status whose upload has ended: a state other than ACTIVE is an error here, even one
// that is merely in progress.
base::Status EndOf(const UploadStatus& s) {
  constexpr const char* kAgain = "; uploading the file again resumes it";
  if (s.state == State::ACTIVE) return {};
  if (s.state == State::FAILED) {
    if (s.error.empty()) {
      // An older daemon keeps the reason in its log only.
      return base::Fail(
          "the upload failed; wukd's log (~/.wuk/logs/wuk.log of the account it runs as) says "
          "why, and uploading the file again resumes it");
    }
    // The advice to upload again is added only if the status says the upload can be resumed.
    return base::Fail("the upload failed: " + s.error + (s.resumable ? kAgain : ""));
  }
  if (s.state == State::UPLOAD_STATE_UNSPECIFIED) {
    return base::Fail("the upload was canceled: wukd no longer has a record of it");
  }
  // Other states are named by their enum name, followed by the daemon's reason if there is one.
  std::string text = "the upload stopped at " + State::UploadState_Name(s.state);
  if (!s.error.empty()) text += ": " + s.error;
  return base::Fail(text + (s.resumable ? kAgain : ""));
}

}  // namespace wukctl
