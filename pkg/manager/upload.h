// The upload engine: checks a local file's SHA-256 against the expected
// digest while the caller waits, then uploads it in a background task (one
// request up to 16 MiB, a resumable multipart upload above) and records the
// upload's state per path in the store. Progress queries read the in-memory
// table of whole-file uploads or the stored percentage of a multipart upload.
//
//   InitUploadProgress();                       // start-up
//   auto m = NewUploadManager({.maxTransfers = 4});   // starts the progress consumer
//   m->ResumeAccepted(prepare);                 // uploads the last run left unfinished
//   auto st = m->FPutObject(client, "/data/a.bin", {"bucket", "key"}, sha, tags, request);
//   double pct = m->GetProgress("/data/a.bin");
//   auto state = m->GetUploadState("/data/a.bin");
//   m->Shutdown();                              // cancels and joins every task
//
// Once FPutObject has accepted an upload, the path reads TRANSMITTING at 0%
// (in the store and in memory) until the upload ends as ACTIVE or FAILED. At
// most maxTransfers uploads transfer at once; the others wait their turn in
// TRANSMITTING at 0%. A request record kept in the store until the upload
// ends lets the next start of the daemon continue an upload that a stop cut
// off. When the store is unavailable, states and percentages are kept in
// memory, so that a poll still sees the real state.
//
// The path text identifies a file everywhere exactly as given. Only one
// upload of a path runs at a time; other paths upload side by side.
//
// Ownership: the manager owns its upload tasks and the progress consumer and
// joins them in Shutdown (also run by the destructor). One manager runs at a
// time in a process: they share the progress queue and table.
//
// Thread-safety: every member may be called from any thread at once, except
// that Shutdown and the destructor must not run on an upload task. Progress
// and state queries take no lock an upload holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/s3/client.h"
#include "pkg/manager/progress.h"
#include "pkg/manager/status_fallback.h"
#include "pkg/manager/transfer_slots.h"
#include "pkg/storage/upload_request.h"
#include "pkg/util/file.h"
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
  // When set, the file must still be this version when it is opened and
  // before the upload is completed; otherwise the upload is aborted, its
  // records dropped, and it fails as changed during the upload.
  std::optional<util::FileIdentity> identity;
};

struct ManagerOptions {
  // Uploads transferring at once (at least 1).
  int maxTransfers = kDefaultMaxTransfers;
};

// What a caller asked for beyond the upload itself, kept in the request
// record so that the next start can ask the platform for a client again.
struct UploadRequest {
  std::string recordName;
  std::string filename;
  std::string storageUri;
};

// Where a resumed upload goes: the S3 client, the target, the object tags.
struct Destination {
  std::shared_ptr<s3::Client> client;
  util::URI storageUri;
  std::map<std::string, std::string> userTags;
};
// Builds the destination of a resumed upload from its request record; runs
// on the upload's task.
using PrepareResume =
    std::function<base::Result<Destination>(const storage::UploadRequestRecord& request)>;

class UploadManager {
 public:
  ~UploadManager();
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  // Checks the digest and starts the upload task. An error means nothing was
  // started: the file could not be hashed ("Cal file sha256 failed: ..."),
  // the digest differs ("File sha256 not match, actual: ..., expect: ..."),
  // an upload of the same path is still running, or the manager stops.
  base::Status FPutObject(std::shared_ptr<s3::Client> client, const std::string& absPath,
                          const util::URI& storageUri, const std::string& sha256,
                          std::map<std::string, std::string> userTags, UploadRequest request = {});

  // Continues, each in a task of its own, the uploads whose request records
  // the store holds (accepted, not ended). A file that is no longer the
  // version that was checked ends as FAILED without a task.
  void ResumeAccepted(const PrepareResume& prepare);

  // The in-memory percentage of a whole-file upload, else the percentage the
  // store did not take, else the stored one, else 0.
  double GetProgress(const std::string& absPath);
  // The state the store did not take, else the stored one; 0
  // (UPLOAD_STATE_UNSPECIFIED) when absent or unreadable.
  UploadState GetUploadState(const std::string& absPath);
  void SetUploadState(const std::string& absPath, UploadState state);

  // Uploads a file above 16 MiB and up to 5 GiB in parts, continuing the
  // recorded upload of the path when its records match the file's size and
  // digest. Returns once the object is complete or the upload failed (the
  // records of completed parts then stay for the next attempt). Cancelling
  // `ctx` cuts the parts in flight and ends the upload.
  base::Status FMultipartPutObject(const base::Context::Ptr& ctx,
                                   std::shared_ptr<s3::Client> client,
                                   const std::string& bucketName, const std::string& objectName,
                                   const std::string& filePath, int64_t fileSize,
                                   const std::string& fileSha256, MultipartPutOptions opts);

  // Blocks until no upload task runs (tests).
  void WaitIdle();

  // Refuses new uploads, cancels every upload task (their uploads stay
  // recorded for the next start), joins them and the progress consumer.
  // Later calls do nothing.
  void Shutdown();

 private:
  friend std::shared_ptr<UploadManager> NewUploadManager(ManagerOptions options);
  explicit UploadManager(ManagerOptions options);

  struct Task {
    base::Context::Ptr ctx;
    base::Context::CancelFunc cancel;
    std::thread thread;
    bool done = false;  // guarded by mu_: the thread no longer touches this Task
  };
  // One upload as its task runs it.
  struct Job {
    std::string absPath;
    int64_t size = 0;
    std::string sha256;
    util::FileIdentity identity;
    uint64_t upload = 0;              // owner of the path's progress entry
    std::optional<Destination> dest;  // set at once, or by `prepare`
    PrepareResume prepare;
    storage::UploadRequestRecord request;
  };

  // Reserves the path for one upload; false when it is taken or we stop.
  base::Status reserve(const std::string& absPath);
  void unreserve(const std::string& absPath);
  // Records an accepted upload: TRANSMITTING at 0% and the request record.
  void markAccepted(const Job& job);
  // Numbers the upload; the path's in-memory progress follows it (whole
  // file, from 0) or is read from the store (multipart).
  void claimProgress(Job& job);
  // Starts the task of a reserved path.
  base::Status startTask(Job job);
  void runTask(Task* task, Job job);
  base::Status transfer(const base::Context::Ptr& ctx, Job& job);
  // Writes the final state and removes the request record.
  void endUpload(const std::string& absPath, const base::Status& st);
  // Joins the tasks that have ended.
  void reapEnded();

  StatusFallback fallback_;
  TransferSlots slots_;
  // Cancelled by Shutdown: ends a digest that is being computed.
  base::Context::Ptr life_;
  base::Context::CancelFunc endLife_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> running_;  // guarded by mu_: paths with an upload
  std::list<Task> tasks_;          // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  uint64_t lastUpload_ = 0;        // guarded by mu_

  base::Context::CancelFunc stopConsumer_;
  std::thread consumer_;
};

// A new manager; starts its progress consumer.
std::shared_ptr<UploadManager> NewUploadManager(ManagerOptions options = {});

}  // namespace wukd::manager
