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
//   auto page = m->ListUploadsPage({.pageSize = 100});  // running and recorded, newest first
//   auto next = m->ListUploadsPage({.after = PositionOf(page.uploads.back())});
//   auto done = m->CancelUpload("/data/a.bin", prepare);  // stop, or discard the records
//   m->PruneRecords(now - 30 days);             // also run by the manager: at start, then daily
//   auto watch = m->Watch({.paths = {"/data/a.bin"}});   // changes pushed (upload_events.h)
//   auto entry = m->Summary("/data/a.bin");     // one path's list entry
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
// Beside the engine's records, an upload keeps an info record (where it goes,
// the file's size, when it started and ended) and, once it failed, the
// failure's text, so that the upload list survives a restart.
//
// The path text identifies a file everywhere exactly as given. Only one
// upload of a path runs at a time; other paths upload side by side.
//
// Records of ended uploads are kept for ManagerOptions::recordRetention: the
// manager prunes older ones in a task of its own, at start and then daily.
//
// Ownership: the manager owns its upload tasks, the progress consumer and
// the pruner, and joins them in Shutdown (also run by the destructor). One manager runs at a
// time in a process: they share the progress queue and table.
//
// Thread-safety: every member may be called from any thread at once, except
// that Shutdown and the destructor must not run on an upload task. Progress
// and state queries, the upload list included, take no lock an upload holds
// across any work (only map operations and copies).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/s3/client.h"
#include "pkg/manager/live_upload.h"
#include "pkg/manager/progress.h"
#include "pkg/manager/status_fallback.h"
#include "pkg/manager/transfer_slots.h"
#include "pkg/manager/upload_events.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/upload_index.h"
#include "pkg/storage/upload_info.h"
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

struct ManagerOptions {
  // Uploads transferring at once (at least 1).
  int maxTransfers = kDefaultMaxTransfers;
  // How long the records of an ended upload are kept: pruned when the
  // manager starts and then daily. 0: kept for good (no pruning).
  std::chrono::seconds recordRetention{0};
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
// on the upload's task (or, for a discard, on the caller's thread).
// Cancelling `cancel` (the upload's scope, or the manager's for a discard)
// ends the platform calls it makes.
using PrepareResume = std::function<base::Result<Destination>(
    const storage::UploadRequestRecord& request, const base::Context::Ptr& cancel)>;

// The failure text of an upload that CancelUpload stopped.
inline constexpr std::string_view kUploadCanceled = "Upload canceled";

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

class UploadManager {
 public:
  ~UploadManager();
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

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
  std::shared_ptr<UploadWatch> Watch(WatchOptions options = {});
  // Ends every watch (the daemon stops); Shutdown does it too. Returns how
  // many were open.
  size_t CloseWatches();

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

  // Drops the records of every upload that ended (or, never dated, was
  // first indexed) before `cutoff`, except those of uploads that run, that
  // the next start would resume (their request record) and that hold a
  // multipart upload the store keeps open (their records are what resumes
  // or aborts it). Returns how many uploads' records went.
  int PruneRecords(std::chrono::system_clock::time_point cutoff);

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
  // What holds a path: an upload (from its digest check to its end) or the
  // discard of its records.
  // What an upload was asked with, so that the same request joins it.
  struct Admission {
    std::string sha256;
    UploadRequest request;
    std::optional<base::Status> checked;  // guarded by mu_: set once accepted or refused
  };
  struct Reservation {
    uint64_t id = 0;  // also the owner of the path's progress entry
    bool discard = false;
    std::shared_ptr<Admission> admission;  // null for a discard
    base::Context::Ptr ctx;                // the upload's scope: digest check, then transfer
    base::Context::CancelFunc cancel;
    std::shared_ptr<LiveUpload> live;  // set once the upload is accepted
    bool canceled = false;             // CancelUpload stopped it
  };
  struct Reserved {
    uint64_t id = 0;
    base::Context::Ptr ctx;
    // Set instead when the path runs an upload of the same request.
    std::shared_ptr<Admission> join;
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

  // Reserves the path for one upload (or a discard); fails when it is taken
  // or we stop. With `admission`, a path taken by an upload of the same
  // request gives that upload's admission to join instead.
  base::Result<Reserved> reserve(const std::string& absPath, bool discard = false,
                                 std::shared_ptr<Admission> admission = nullptr);
  // With mu_ held: the admission of the path's upload when `a` asks the same.
  std::shared_ptr<Admission> sameRequest(const std::string& absPath, const Admission& a);
  // Waits for the digest check of a joined upload; its outcome.
  base::Status awaitJoined(const std::string& absPath, const std::shared_ptr<Admission>& a);
  // Records the outcome of an upload's acceptance for those that joined it.
  void settle(const std::shared_ptr<Admission>& a, const base::Status& st);
  // FPutObject once the path is reserved.
  base::Status checkAndStart(std::shared_ptr<s3::Client> client, const std::string& absPath,
                             const util::URI& storageUri, const std::string& sha256,
                             std::map<std::string, std::string> userTags,
                             const UploadRequest& request, const Reserved& reserved);
  void unreserve(const std::string& absPath, uint64_t id);
  bool canceled(const std::string& absPath, uint64_t id);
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
  // Aborts the multipart upload recorded for the path; succeeds when it no
  // longer stays open (aborted, or unknown to the store).
  base::Status abortRecorded(const std::string& absPath, const std::string& uploadId,
                             const Destination& dest);
  // No record of the path in the store or in memory.
  bool unknown(const std::string& absPath);
  // CancelUpload of a path with no upload running.
  base::Result<CancelOutcome> discard(const std::string& absPath, const PrepareResume& prepare);
  // The upload list's entry of one path.
  UploadSummary summarize(const std::string& absPath, const storage::PathRecords& stored,
                          const LiveUpload* live, std::optional<double> tablePercent);
  // Joins the tasks that have ended.
  void reapEnded();
  // The pruner's task: a pass now, then one a day, until Shutdown.
  void prunePeriodically(std::chrono::seconds retention);

  StatusFallback fallback_;
  TransferSlots slots_;
  UploadEvents events_;
  // Cancelled by Shutdown: ends a digest that is being computed.
  base::Context::Ptr life_;
  base::Context::CancelFunc endLife_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Reservation> running_;  // guarded by mu_: paths held
  std::list<Task> tasks_;                       // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  uint64_t lastUpload_ = 0;                     // guarded by mu_

  base::Context::CancelFunc stopConsumer_;
  std::thread consumer_;

  std::mutex pruneMu_;
  std::condition_variable pruneWake_;
  bool pruneStop_ = false;  // guarded by pruneMu_
  std::thread pruner_;
};

// A new manager; starts its progress consumer.
std::shared_ptr<UploadManager> NewUploadManager(ManagerOptions options = {});

}  // namespace wukd::manager
