// The upload manager the daemon's services call: one object that owns the
// two parts of the upload machinery and the registry they share, and hands
// every call to the part that does it.
//
//   engine.h           the engine that uploads: FPutObject, JoinRunning,
//                      ResumeAccepted, FMultipartPutObject, GetProgress,
//                      GetUploadState, SetUploadState, WaitIdle
//                      (upload.cc, resume.cc, multipart.cc)
//   control.h          the control that lists and cancels: ListUploadsPage,
//                      ListUploads, Summary, CancelUpload, PruneRecords, Watch,
//                      CloseWatches, StoreWarning (listing.cc, cancel.cc,
//                      retention.cc)
//   upload_registry.h  what both share: the paths held by running uploads and
//                      discards, the values the store did not take, the events
//
//   auto store = std::make_shared<storage::DB>();        // start-up: the store
//   store->OpenAt(path);
//   auto progress = std::make_shared<UploadProgress>();  // and the progress queue and table
//   auto m = NewUploadManager(store, progress, {.maxTransfers = 4});  // starts the consumer
//   m->ResumeAccepted(prepare);                      // uploads the last run left unfinished
//   auto st = m->FPutObject(client, "/data/a.bin", {"bucket", "key"}, sha, tags, request);
//   auto page = m->ListUploadsPage({.pageSize = 100});
//   auto done = m->CancelUpload("/data/a.bin", prepare);
//   m->Shutdown();                                   // cancels and joins every task
//
// Ownership: the manager owns the registry, the engine (its upload tasks and
// the progress consumer) and the control (its pruner); Shutdown, also run by
// the destructor, stops and joins them all. The store and the progress queue
// and table are made by the caller and shared with the manager, which keeps
// them as long as it lives; the caller closes the store once the manager has
// stopped.
//
// Thread-safety: as the parts': every member may be called from any thread
// at once, except that Shutdown and the destructor must not run on an upload
// task.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/manager/control.h"
#include "pkg/manager/engine.h"
#include "pkg/manager/progress.h"
#include "pkg/manager/transfer_slots.h"
#include "pkg/manager/upload_registry.h"
#include "pkg/storage/leveldb.h"

namespace wukd::manager {

struct ManagerOptions {
  // Uploads transferring at once (at least 1).
  int maxTransfers = kDefaultMaxTransfers;
  // How long the records of an ended upload are kept: pruned when the
  // manager starts and then daily. 0: kept for good (no pruning).
  std::chrono::seconds recordRetention{0};
};

class UploadManager {
 public:
  ~UploadManager() { Shutdown(); }
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  // The engine (engine.h).
  base::Status FPutObject(std::shared_ptr<s3::Client> client, const std::string& absPath,
                          const util::URI& storageUri, const std::string& sha256,
                          std::map<std::string, std::string> userTags, UploadRequest request = {}) {
    return engine_.FPutObject(std::move(client), absPath, storageUri, sha256, std::move(userTags),
                              std::move(request));
  }
  std::optional<base::Status> JoinRunning(const std::string& absPath, const std::string& sha256,
                                          const UploadRequest& request) {
    return engine_.JoinRunning(absPath, sha256, request);
  }
  void ResumeAccepted(const PrepareResume& prepare) { engine_.ResumeAccepted(prepare); }
  double GetProgress(const std::string& absPath) { return engine_.GetProgress(absPath); }
  UploadState GetUploadState(const std::string& absPath) { return engine_.GetUploadState(absPath); }
  void SetUploadState(const std::string& absPath, UploadState state) {
    engine_.SetUploadState(absPath, state);
  }
  base::Status FMultipartPutObject(const base::Context::Ptr& ctx,
                                   std::shared_ptr<s3::Client> client,
                                   const std::string& bucketName, const std::string& objectName,
                                   const std::string& filePath, int64_t fileSize,
                                   const std::string& fileSha256, MultipartPutOptions opts) {
    return engine_.FMultipartPutObject(ctx, std::move(client), bucketName, objectName, filePath,
                                       fileSize, fileSha256, std::move(opts));
  }
  void WaitIdle() { engine_.WaitIdle(); }

  // The control (control.h).
  UploadPage ListUploadsPage(const ListQuery& query) { return control_.ListUploadsPage(query); }
  std::vector<UploadSummary> ListUploads() { return control_.ListUploads(); }
  std::optional<UploadSummary> Summary(const std::string& absPath) {
    return control_.Summary(absPath);
  }
  base::Result<CancelOutcome> CancelUpload(const std::string& absPath,
                                           const PrepareResume& prepare) {
    return control_.CancelUpload(absPath, prepare);
  }
  int PruneRecords(std::chrono::system_clock::time_point cutoff) {
    return control_.PruneRecords(cutoff);
  }
  std::shared_ptr<UploadWatch> Watch(WatchOptions options = {}) {
    return control_.Watch(std::move(options));
  }
  size_t CloseWatches() { return control_.CloseWatches(); }
  std::string StoreWarning() const { return control_.StoreWarning(); }

  // Refuses new uploads, cancels every upload task (their uploads stay
  // recorded for the next start), joins them and the progress consumer,
  // ends the watches and joins the pruner. Later calls do nothing.
  void Shutdown() {
    engine_.Shutdown();
    control_.Shutdown();
  }

 private:
  friend std::shared_ptr<UploadManager> NewUploadManager(std::shared_ptr<storage::DB> store,
                                                         std::shared_ptr<UploadProgress> progress,
                                                         ManagerOptions options);
  UploadManager(std::shared_ptr<storage::DB> store, std::shared_ptr<UploadProgress> progress,
                ManagerOptions options)
      : store_(std::move(store)),
        progress_(std::move(progress)),
        engine_(registry_, *store_, *progress_, options.maxTransfers),
        control_(registry_, *store_, *progress_, options.recordRetention) {}

  // Declared first: they outlive the parts that use them.
  std::shared_ptr<storage::DB> store_;
  std::shared_ptr<UploadProgress> progress_;
  UploadRegistry registry_;
  UploadEngine engine_;    // starts the progress consumer
  UploadControl control_;  // starts the pruner
};

// A new manager on `store` and `progress` (neither null); starts its
// progress consumer (and its pruner, with a retention).
inline std::shared_ptr<UploadManager> NewUploadManager(std::shared_ptr<storage::DB> store,
                                                       std::shared_ptr<UploadProgress> progress,
                                                       ManagerOptions options = {}) {
  return std::shared_ptr<UploadManager>(
      new UploadManager(std::move(store), std::move(progress), options));
}

}  // namespace wukd::manager
