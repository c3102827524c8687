// The file service: UploadFile turns a request into a verified background
// upload, ProgressUploadFile reports a file's upload percentage and state.
//
// The handlers are thin: they resolve the local file the request names, ask
// the platform for an S3 client for the record, parse the storage URI and
// hand over to the upload manager. A file is identified downstream (state,
// progress, multipart bookkeeping) by the path text getFileAbsPath returns,
// exactly as returned.
//
// Thread-safety: the handlers run concurrently on call threads, also for the
// same file; they share only the upload manager, which guards its own state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "google/protobuf/empty.pb.h"
#include "internal/config/wukd/settings.h"
#include "lib/base/error.h"
#include "lib/base/rate_limiter.h"
#include "lib/rpc/call.h"
#include "pkg/manager/progress.h"
#include "pkg/manager/upload.h"
#include "pkg/storage/leveldb.h"
#include "veltora/wukd/v1alpha1/services/file.pb.h"

namespace wukd::grpcsvc {

class FileSrv {
 public:
  // Every S3 client the service makes sends through `uploadRateLimiter`
  // (null: no limit).
  FileSrv(std::shared_ptr<manager::UploadManager> uploadManager,
          std::shared_ptr<base::RateLimiter> uploadRateLimiter)
      : UploadManager(std::move(uploadManager)), UploadRateLimiter(std::move(uploadRateLimiter)) {}

  // The call's context is not used: a client that goes away stops neither
  // the platform calls, nor the digest, nor the upload.
  base::Result<google::protobuf::Empty> UploadFile(
      rpc::CallContext& call, const veltora::wukd::v1alpha1::services::UploadFileRequest& req);
  base::Result<veltora::wukd::v1alpha1::services::ProgressUploadFileResponse> ProgressUploadFile(
      rpc::CallContext& call,
      const veltora::wukd::v1alpha1::services::ProgressUploadFileRequest& req);

  // Continues, in the background, the uploads that the daemon's last run
  // accepted but did not end (stopped or crashed): the platform is asked for
  // a client again with the recorded request. Called once, at start-up,
  // before the first call is served.
  void ResumeUploads();

  // destinationOf with this service's rate limiter, for the upload service's
  // discards and cancels.
  manager::PrepareResume Destinations() const;

  // The process's one upload manager, shared by all calls.
  std::shared_ptr<manager::UploadManager> UploadManager;
  // The limiter shared by all uploads (null: no limit).
  std::shared_ptr<base::RateLimiter> UploadRateLimiter;

 private:
  // `cancel` is the call's scope: the server's stop ends the platform calls.
  base::Status actualUploadFile(const std::string& recordName, const std::string& filename,
                                const std::string& absPath, const std::string& storageUri,
                                const std::string& sha256, const base::Context::Ptr& cancel);
};

// The S3 client, target and object tags of a recorded upload, made the way
// UploadFile makes them (the platform is asked for credentials again).
// The client sends through `rateLimiter` (null: no limit). Blocks on the
// platform; safe from any thread.
base::Result<manager::Destination> destinationOf(
    const storage::UploadRequestRecord& request, const base::Context::Ptr& cancel,
    const std::shared_ptr<base::RateLimiter>& rateLimiter);

// A FileSrv holding a new upload manager (which starts its progress consumer)
// on `store` and `progress`, with the settings' cap on uploads transferring
// at once and record retention, and one rate limiter at the settings' upload
// rate.
std::shared_ptr<FileSrv> NewFileServer(const config::DaemonSettingsRecord& settings,
                                       std::shared_ptr<storage::DB> store,
                                       std::shared_ptr<manager::UploadProgress> progress);

// The path text a request's file name stands for: the name without a
// leading "files/" (only that one), exactly as the upload records know the
// file. Nothing is checked: the file need not exist.
std::string filePathText(std::string_view fileName);

// The refusal of a file name that holds a NUL byte (code InvalidArgument):
// the system would stop reading the name there and act on another file than
// the one the upload's records would name.
inline constexpr std::string_view kNulInPathText = "Invalid file path: it contains a NUL byte";

// filePathText, refusing a name with a NUL byte.
base::Result<std::string> checkedFilePath(std::string_view fileName);

// Removes a leading "files/" from fileName (and only that one) and checks
// that the rest holds no NUL byte and names a regular file, symbolic links followed for the check.
// A directory fails with "File path is dir, should be file"; a named pipe, a
// device or a socket with "File path is a named pipe, should be a regular
// file" and the like, since reading those may block or never end. The result
// is neither made absolute nor cleaned: a relative name stays relative to the
// working directory, and a symbolic link's own path identifies the file.
base::Result<std::string> getFileAbsPath(std::string_view fileName);

// The most bytes of a path an error text sent to a client shows; a longer
// path is shortened in the middle with "…". (gRPC clients refuse metadata
// past 8 KiB by default, and percent-encoding makes a path up to three times
// longer in grpc-message.)
inline constexpr std::size_t kMaxPathInErrorText = 512;

// err for the client: every occurrence of `path` in its text shortened to
// kMaxPathInErrorText, code and context kind kept. The handler's own log
// line keeps the whole path.
base::Error errorForClient(const base::Error& err, std::string_view path);

}  // namespace wukd::grpcsvc
