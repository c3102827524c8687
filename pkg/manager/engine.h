// The upload engine: checks a local file's SHA-256 against the expected
// digest while the caller waits, then uploads it in a background task (one
// request up to 16 MiB, a resumable multipart upload above) and records the
// upload's state per path in the store. Progress queries read the in-memory
// table of whole-file uploads or the stored percentage of a multipart upload.
//
// Implemented in:
//   upload.cc     FPutObject and JoinRunning (digest check, admission, the join
//                 of a same request), the upload tasks from their start to
//                 their end (a cancelled one's included), the progress and
//                 state queries, WaitIdle, Shutdown
//   resume.cc     ResumeAccepted
//   multipart.cc  FMultipartPutObject
//
//   UploadRegistry registry;                    // shared with the control (control.h)
//   UploadEngine engine(registry, store, progress, 4);   // starts the progress consumer
//   engine.ResumeAccepted(prepare);             // uploads the last run left unfinished
//   auto st = engine.FPutObject(client, "/data/a.bin", {"bucket", "key"}, sha, tags, request);
//   double pct = engine.GetProgress("/data/a.bin");
//   auto state = engine.GetUploadState("/data/a.bin");
//   engine.Shutdown();                          // cancels and joins every task
//
// Once FPutObject has accepted an upload, the path reads TRANSMITTING at 0%
// (in the store and in memory) until the upload ends as ACTIVE or FAILED. At
// most maxTransfers uploads transfer at once; the others wait their turn in
// TRANSMITTING at 0%. A request record kept in the store until the upload
// ends lets the next start of the daemon continue an upload that a stop cut
// off. When the store is unavailable, states and percentages are kept in
// memory (the registry's StatusFallback), so that a poll still sees the real
// state.
//
// Beside the engine's records, an upload keeps an info record (where it goes,
// the file's size, when it started and ended) and, once it failed, the
// failure's text, so that the upload list survives a restart.
//
// The path text identifies a file everywhere exactly as given. Only one
// upload of a path runs at a time (the registry holds the path); other paths
// upload side by side. An upload that the control's CancelUpload marks
// cancelled is ended by its own task: its recorded multipart upload aborted,
// its bookkeeping dropped, FAILED with "Upload canceled".
//
// Ownership: the engine owns its upload tasks and the progress consumer, and
// joins them in Shutdown (also run by the destructor). The registry, the
// store and the progress queue and table are given to it and outlive it.
//
// Thread-safety: every member may be called from any thread at once, except
// that Shutdown and the destructor must not run on an upload task. Progress
// and state queries take no lock an upload holds across any work (only map
// operations and copies).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/s3/client.h"
#include "pkg/manager/destination.h"
#include "pkg/manager/live_upload.h"
#include "pkg/manager/multipart.h"
#include "pkg/manager/progress.h"
#include "pkg/manager/transfer_slots.h"
#include "pkg/manager/upload_registry.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/upload_info.h"
#include "pkg/storage/upload_request.h"
#include "pkg/util/file.h"
#include "pkg/util/uri.h"

namespace wukd::manager {

// Options of a multipart upload; zero and empty fields take the defaults.
struct MultipartPutOptions {
  std::map<std::string, std::string> userTags;  // sent with initiation and completion
  std::string contentType;                      // default: from the file name's extension
  int64_t partSize = 0;                         // default 16777216
  int numThreads = 0;                           // default 4
  http::Headers sseHeaders;                     // passed to every part
  // When set, the file must still be this version when it is opened and
  // before the upload is completed; otherwise the upload is aborted, its
  // records dropped, and it fails as changed during the upload.
  std::optional<util::FileIdentity> identity;
  // When set, counts the bytes of the parts as they are sent (upload list).
  LiveUpload* live = nullptr;
  // When set, the CRC32C of each util::kChecksumBlock of the file as its
  // digest was checked: every part's bytes are checked against them as they
  // are sent, and one that differs ends the upload as changed (aborted, its
  // records dropped).
  const std::vector<uint32_t>* blockCrcs = nullptr;
};

class UploadEngine {
 public:
  // Starts the progress consumer on `progress`. The upload records are read
  // and written in `store` (an unopened one: kept in the registry's
  // StatusFallback). `maxTransfers`: uploads transferring at once (at least
  // 1).
  UploadEngine(UploadRegistry& registry, storage::DB& store, UploadProgress& progress,
               int maxTransfers);
  ~UploadEngine();
  UploadEngine(const UploadEngine&) = delete;
  UploadEngine& operator=(const UploadEngine&) = delete;

  // Checks the digest and starts the upload task. An error means nothing was
  // started: the file is above the object store's size limit (refused before
  // it is read), the file could not be hashed ("Cal file sha256 failed:
  // ..."), the digest differs ("File sha256 not match, actual: ..., expect:
  // ..."), another upload of the same path is still running, or the manager
  // stops. The same request again (digest, record name, storage URI and file
  // name) for a path whose upload runs joins it, as JoinRunning says.
  base::Status FPutObject(std::shared_ptr<s3::Client> client, const std::string& absPath,
                          const util::URI& storageUri, const std::string& sha256,
                          std::map<std::string, std::string> userTags, UploadRequest request = {});

  // When an upload of the path runs (or is being checked) for the same
  // digest, record name, storage URI and file name, the outcome of that
  // upload's acceptance: OK at once for a running upload, the outcome of its
  // digest check when one is under way (the call waits for it). nullopt when
  // no such upload runs: the request is a new one.
  std::optional<base::Status> JoinRunning(const std::string& absPath, const std::string& sha256,
                                          const UploadRequest& request);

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

  // Uploads a file above 16 MiB and up to 5 TiB in parts, continuing the
  // recorded upload of the path when its records match the file's size and
  // digest. Returns once the object is complete or the upload failed (the
  // records of completed parts then stay for the next attempt). Cancelling
  // `ctx` cuts the parts in flight and ends the upload.
  base::Status FMultipartPutObject(const base::Context::Ptr& ctx,
                                   std::shared_ptr<s3::Client> client,
                                   const std::string& bucketName, const std::string& objectName,
                                   const std::string& filePath, int64_t fileSize,
                                   const std::string& fileSha256, MultipartPutOptions opts);

  // Blocks until no path is held: no upload task runs, no discard (tests).
  void WaitIdle();

  // Stops the registry (no new uploads; digest checks end), cancels every
  // upload task (their uploads stay recorded for the next start), joins them
  // and the progress consumer. Later calls do nothing.
  void Shutdown();

 private:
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
    // The digest pass's block checksums; empty for an upload resumed after a
    // restart (the identity check alone covers it then).
    std::shared_ptr<const std::vector<uint32_t>> blockCrcs;
    uint64_t upload = 0;              // the reservation; owner of the path's progress entry
    std::optional<Destination> dest;  // set at once, or by `prepare`
    PrepareResume prepare;
    storage::UploadRequestRecord request;
    storage::UploadInfoRecord info;
    std::shared_ptr<LiveUpload> live;
  };

  // Waits for the digest check of a joined upload; its outcome.
  base::Status awaitJoined(const std::string& absPath, const std::shared_ptr<Admission>& a);
  // FPutObject once the path is reserved.
  base::Status checkAndStart(std::shared_ptr<s3::Client> client, const std::string& absPath,
                             const util::URI& storageUri, const std::string& sha256,
                             std::map<std::string, std::string> userTags,
                             const UploadRequest& request,
                             const UploadRegistry::Reserved& reserved);
  // Records an accepted upload: TRANSMITTING at 0%, the request and info
  // records, no failure text.
  void markAccepted(const Job& job);
  // The path's in-memory progress follows the upload (whole file, from 0) or
  // is read from the store (multipart).
  void claimProgress(Job& job);
  // Starts the task of a reserved path.
  base::Status startTask(Job job);
  void runTask(Task* task, Job job);
  base::Status transfer(const base::Context::Ptr& ctx, Job& job);
  // Writes the final state, the end time and the failure text, and removes
  // the request record.
  void endUpload(const std::string& absPath, storage::UploadInfoRecord info,
                 const base::Status& st);
  // The end of an upload CancelUpload stopped: aborts its recorded multipart
  // upload, drops its records, FAILED with "Upload canceled".
  void endCanceled(Job& job);
  // Joins the tasks that have ended.
  void reapEnded();

  UploadRegistry& registry_;
  StatusFallback& fallback_;  // the registry's
  UploadEvents& events_;      // the registry's
  storage::DB& store_;
  UploadProgress& progress_;
  TransferSlots slots_;

  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_

  base::Context::CancelFunc stopConsumer_;
  std::thread consumer_;
};

}  // namespace wukd::manager
