// The control of uploads: the upload list, the cancel of an upload, the
// retention of the records of ended ones and the watches of changes. It
// starts no upload: it reads what the registry (upload_registry.h) says runs
// and what the store records, stops a running upload through the registry
// (the upload's own task then ends it, upload.cc), and holds a path in the
// registry while it drops the path's records.
//
// Implemented in:
//   listing.cc    ListUploadsPage, ListUploads, Summary, PositionOf
//   cancel.cc     CancelUpload: the stop of a running upload, the discard of
//                 what an ended one left
//   retention.cc  PruneRecords, the daily pruner (started by the
//                 constructor, joined by Shutdown)
//   Watch and CloseWatches hand over to the registry's UploadEvents.
//
//   UploadControl control(registry, store, progress, 30 * 24h);  // prunes at start, then daily
//   auto page = control.ListUploadsPage({.pageSize = 100});  // running and recorded, newest first
//   auto next = control.ListUploadsPage({.after = PositionOf(page.uploads.back())});
//   auto done = control.CancelUpload("/data/a.bin", prepare);  // stop, or discard the records
//   control.PruneRecords(now - 30 days);
//   auto watch = control.Watch({.paths = {"/data/a.bin"}});   // changes pushed (upload_events.h)
//   auto entry = control.Summary("/data/a.bin");              // one path's list entry
//   std::string why = control.StoreWarning();                 // the store is unusable: why
//   control.Shutdown();                                       // ends the watches and the pruner
//
// Records of ended uploads are kept for the retention given: the control
// prunes older ones in a task of its own, at start and then daily.
//
// Thread-safety: every member may be called from any thread at once. The
// list takes no lock an upload holds across any work (only map operations
// and copies).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "pkg/manager/destination.h"
#include "pkg/manager/live_upload.h"
#include "pkg/manager/progress.h"
#include "pkg/manager/upload_events.h"
#include "pkg/manager/upload_registry.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/upload_index.h"

namespace wukd::manager {

// One upload as the upload list reports it.
struct UploadSummary {
  std::string path;
  UploadState state{};
  double percent = 0;      // as GetProgress reports it
  int64_t bytesSent = 0;   // what the store holds or is receiving
  int64_t bytesTotal = 0;  // the file's size; 0 when not known
  double rate = 0;         // bytes/s over the last few seconds; 0 unless running
  std::optional<std::chrono::system_clock::time_point> start, end;
  std::string uploadId;  // the recorded multipart upload
  int partsRecorded = 0;
  int partsTotal = 0;    // 0 for a whole-file upload or an unknown size
  int64_t partSize = 0;  // of the multipart layout; 0 like partsTotal
  // Where it goes, as the request named it; empty when never recorded.
  std::string recordName, storageUri, filename;
  bool resumable = false;  // a later upload of the file continues this one
  std::string error;       // the last failure's text
  // Set when a bookkeeping write of the upload failed (the store refused
  // it, a full disk): what the daemon could not record. In memory only.
  std::string warning;
  bool running = false;  // runs in this process now
};

// Uploads in one page of the list: the default and the most.
inline constexpr int kDefaultListPageSize = 100;
inline constexpr int kMaxListPageSize = 1000;

// Which uploads a page of the list holds.
struct ListQuery {
  std::vector<std::string> paths;  // only these paths; empty: every upload
  int pageSize = 0;                // 0: kDefaultListPageSize; capped at kMaxListPageSize
  // Only the uploads after this place of the list's order (the last upload
  // of the page before); unset: from the newest on.
  std::optional<storage::ListPosition> after;
};

struct UploadPage {
  std::vector<UploadSummary> uploads;
  bool more = false;  // further uploads follow the page's last one
};

// The upload's place in the list's order.
storage::ListPosition PositionOf(const UploadSummary& s);

// What CancelUpload did.
enum class CancelOutcome {
  kStopped,    // a running upload was stopped (or was stopping already)
  kDiscarded,  // the records an ended upload left were dropped
};

class UploadControl {
 public:
  // Reads and drops the upload records in `store` (the engine's), reads (and
  // for a discard drops) the whole-file percentages in `progress` (the
  // engine's). `recordRetention`:
  // how long the records of an ended upload are kept, pruned now (on the
  // pruner's task) and then daily; 0: kept for good. The registry, the store
  // and the progress outlive the control.
  UploadControl(UploadRegistry& registry, storage::DB& store, UploadProgress& progress,
                std::chrono::seconds recordRetention);
  ~UploadControl();
  UploadControl(const UploadControl&) = delete;
  UploadControl& operator=(const UploadControl&) = delete;

  // One page of the uploads the manager knows: those running in this
  // process and those whose records the store (or memory, for what the store
  // did not take) holds, newest first by start time; those without one come
  // last, by path. A record that does not parse leaves its field at the
  // default; the upload is still listed. The store's part is read from its
  // index: a page costs the reads of its own uploads, whatever the store
  // holds.
  UploadPage ListUploadsPage(const ListQuery& query);
  // Every page, one after another (tests and small stores).
  std::vector<UploadSummary> ListUploads();
  // The list entry of one path, read from the path's own records; nullopt
  // when the manager knows nothing of it (never uploaded, or discarded).
  std::optional<UploadSummary> Summary(const std::string& absPath);

  // Changes from now on: a path is published as its upload is accepted,
  // changes state or fails (kState), moves (kProgress, about every
  // LiveUpload::kTellEvery) and when its records are dropped (kRemoved).
  std::shared_ptr<UploadWatch> Watch(WatchOptions options = {}) {
    return registry_.Events().Watch(std::move(options));
  }
  // Ends every watch (the daemon stops); Shutdown does it too. Returns how
  // many were open.
  size_t CloseWatches() { return registry_.Events().Close(); }

  // Stops the running upload of the path: its transfers are cut at once, its
  // recorded multipart upload is aborted at the store (through the task's own
  // client, or one `prepare` makes), its bookkeeping and request record are
  // dropped, and it ends FAILED with the text "Upload canceled". Returns once
  // it has ended. One that had completed by then stays ACTIVE. During the
  // digest check of UploadFile, the check is stopped and the call fails with
  // "Upload canceled"; the path's records stay as they were.
  //
  // With no upload of the path running, discards what an ended one left: the
  // recorded multipart upload is aborted with a client `prepare` makes from
  // the kept info record, and every record of the path is dropped. When the
  // client cannot be made or the abort fails, the records stay and the error
  // is returned. A call for a path the manager knows nothing of fails with
  // code NotFound. A call that finds another cancel of the path under way
  // waits for it and reports what that one did.
  base::Result<CancelOutcome> CancelUpload(const std::string& absPath,
                                           const PrepareResume& prepare);

  // Empty while the store works; otherwise why upload states are kept in
  // memory only (the store could not be opened, or stays unreadable).
  std::string StoreWarning() const { return store_.Warning(); }

  // Drops the records of every upload that ended (or, never dated, was
  // first indexed) before `cutoff`, except those of uploads that run, that
  // the next start would resume (their request record) and that hold a
  // multipart upload the store keeps open (their records are what resumes
  // or aborts it). Returns how many uploads' records went.
  int PruneRecords(std::chrono::system_clock::time_point cutoff);

  // Stops the registry (a pruning pass under way ends at its next path),
  // ends every watch and joins the pruner. Later calls do nothing.
  void Shutdown();

 private:
  // No record of the path in the store or in memory.
  bool unknown(const std::string& absPath);
  // CancelUpload of a path with no upload running.
  base::Result<CancelOutcome> discard(const std::string& absPath, const PrepareResume& prepare);
  // The upload list's entry of one path.
  UploadSummary summarize(const std::string& absPath, const storage::PathRecords& stored,
                          const LiveUpload* live, std::optional<double> tablePercent);
  // The pruner's task: a pass now, then one a day, until Shutdown.
  void prunePeriodically(std::chrono::seconds retention);

  UploadRegistry& registry_;
  StatusFallback& fallback_;  // the registry's
  UploadEvents& events_;      // the registry's
  storage::DB& store_;
  UploadProgress& progress_;

  std::mutex pruneMu_;
  std::condition_variable pruneWake_;
  bool pruneStop_ = false;  // guarded by pruneMu_
  std::thread pruner_;
};

}  // namespace wukd::manager
