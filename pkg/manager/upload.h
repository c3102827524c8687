// The upload engine: checks a local file's SHA-256 against the expected
// digest while the caller waits, then uploads it in a background task (one
// request up to 16 MiB, a resumable multipart upload above) and records the
// upload's state per path in the store. Progress queries read the in-memory
// table of whole-file uploads or the stored percentage of a multipart upload.
//
//   InitUploadProgress();                       // start-up
//   auto m = NewUploadManager();                // starts the progress consumer
//   auto st = m->FPutObject(client, "/data/a.bin", {"bucket", "key"}, sha, tags);
//   double pct = m->GetProgress("/data/a.bin");
//   auto state = m->GetUploadState("/data/a.bin");
//
// The path text identifies a file everywhere exactly as given. Only one
// upload of a path runs at a time; other paths upload side by side.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/s3/client.h"
#include "pkg/manager/progress.h"
#include "pkg/util/uri.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace wukd::manager {

using UploadState = veltora::wukd::v1alpha1::enums::UploadStateEnum::UploadState;

// Files up to this size go as one whole-file upload.
inline constexpr int64_t kMultipartThreshold = 16777216;

// Options of a multipart upload; zero and empty fields take the defaults.
struct MultipartPutOptions {
  std::map<std::string, std::string> userTags;  // sent with initiation and completion
  std::string contentType;                      // default: from the file name's extension
  int64_t partSize = 0;                         // default 16777216
  int numThreads = 0;                           // default 4
  std::vector<std::pair<std::string, std::string>> sseHeaders;  // passed to every part
};

class UploadManager : public std::enable_shared_from_this<UploadManager> {
 public:
  // Checks the digest and starts the upload task. An error means nothing was
  // started: the file could not be hashed ("Cal file sha256 failed: ..."),
  // the digest differs ("File sha256 not match, actual: ..., expect: ..."),
  // or an upload of the same path is still running.
  base::Status FPutObject(std::shared_ptr<s3::Client> client, const std::string& absPath,
                          const util::URI& storageUri, const std::string& sha256,
                          std::map<std::string, std::string> userTags);

  // The in-memory percentage of a whole-file upload, else the stored one, else 0.
  double GetProgress(const std::string& absPath);
  // The stored state; 0 (UPLOAD_STATE_UNSPECIFIED) when absent or unreadable.
  UploadState GetUploadState(const std::string& absPath);
  void SetUploadState(const std::string& absPath, UploadState state);

  // Uploads a file above 16 MiB and up to 5 GiB in parts, continuing the
  // recorded upload of the path when its records match the file's size and
  // digest. Returns once the object is complete or the upload failed (the
  // records of completed parts then stay for the next attempt).
  base::Status FMultipartPutObject(const base::Context::Ptr& ctx,
                                   std::shared_ptr<s3::Client> client,
                                   const std::string& bucketName, const std::string& objectName,
                                   const std::string& filePath, int64_t fileSize,
                                   const std::string& fileSha256, MultipartPutOptions opts);

  // Blocks until no upload task runs (tests, orderly shutdown).
  void WaitIdle();

 private:
  friend std::shared_ptr<UploadManager> NewUploadManager();
  UploadManager() = default;

  void actualUploadFile(std::shared_ptr<s3::Client> client, std::string absPath, int64_t size,
                        util::URI storageUri, std::map<std::string, std::string> userTags,
                        std::string sha256);
  void finishTask(const std::string& absPath);

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> running_;  // guarded by mu_: paths with an upload task
};

// The process's manager; starts the progress consumer (once per process).
std::shared_ptr<UploadManager> NewUploadManager();

}  // namespace wukd::manager
