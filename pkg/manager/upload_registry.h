// The uploads of this process as the engine (engine.h) and the control
// (control.h) both see them: which path is held and by what (an upload, from
// its digest check to its end, or the discard or pruning of its records),
// the values the store did not take (status_fallback.h) and the changes
// pushed to watchers (upload_events.h). Implemented in upload_registry.cc.
//
//   auto held = registry.Reserve(path, false, admission);  // fails when taken, or stopping
//   registry.Attach(path, held->id, live);                // listed as running
//   auto running = registry.Running();                    // what the upload list shows
//   auto h = registry.MarkCanceled(path);                 // CancelUpload: stop it, then
//   registry.WaitReleased(path, h->id);                   //   wait until its task let go
//   registry.Unreserve(path, held->id, UploadChange::kState);
//   registry.Stop();                                      // no path is held any more
//
// A path is held by one upload or one discard at a time; two uploads of a
// path would interleave their records in the store. Each hold has a scope
// derived from the registry's life, so Stop ends every digest check and
// transfer under way.
//
// Thread-safety: every member may be called from any thread. The lock is
// held for map operations only; the waits release it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/manager/live_upload.h"
#include "pkg/manager/status_fallback.h"
#include "pkg/manager/upload_events.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace wukd::manager {

using UploadState = veltora::wukd::v1alpha1::enums::UploadStateEnum::UploadState;

// The failure text of an upload that CancelUpload stopped.
inline constexpr std::string_view kUploadCanceled = "Upload canceled";

// What a caller asked for beyond the upload itself, kept in the request
// record so that the next start can ask the platform for a client again.
struct UploadRequest {
  std::string recordName;
  std::string filename;
  std::string storageUri;
};

// What an upload was asked with, so that the same request joins it.
struct Admission {
  std::string sha256;
  UploadRequest request;
  std::optional<base::Status> checked;  // guarded by the registry: set once accepted or refused
};

class UploadRegistry {
 public:
  // A path just reserved, or the upload of the same request to join.
  struct Reserved {
    uint64_t id = 0;  // also the owner of the path's progress entry
    base::Context::Ptr ctx;
    // Set instead when the path runs an upload of the same request.
    std::shared_ptr<Admission> join;
  };
  // The scope of a hold, for the task that runs its upload.
  struct Scope {
    base::Context::Ptr ctx;
    base::Context::CancelFunc cancel;
  };
  // What held a path when MarkCanceled came.
  struct Holder {
    uint64_t id = 0;
    bool discard = false;
    // The cancel of the upload's scope; null when the upload was marked
    // already, or the path is held by a discard.
    base::Context::CancelFunc cancel;
  };

  UploadRegistry();
  UploadRegistry(const UploadRegistry&) = delete;
  UploadRegistry& operator=(const UploadRegistry&) = delete;

  // Holds the path for one upload (or a discard); fails when it is taken or
  // the registry stopped. With `admission`, a path taken by an upload of the
  // same request gives that upload's admission to join instead.
  base::Result<Reserved> Reserve(const std::string& absPath, bool discard = false,
                                 std::shared_ptr<Admission> admission = nullptr);
  // Reserve for an upload, waiting first while a discard holds the path (the
  // pruner checking its records for a moment), so that the upload is not
  // refused for it.
  base::Result<Reserved> ReserveAfterDiscard(const std::string& absPath,
                                             std::shared_ptr<Admission> admission);
  // Lets the path go when `id` holds it. With `publish`, watchers hear of
  // the change before anyone waiting for the path (WaitIdle, WaitReleased)
  // wakes.
  void Unreserve(const std::string& absPath, uint64_t id,
                 std::optional<UploadChange> publish = std::nullopt);

  // The admission of the path's upload when `a` asks the same (digest,
  // record name, storage URI, file name) and it was not cancelled.
  std::shared_ptr<Admission> SameRequest(const std::string& absPath, const Admission& a);
  // Records the outcome of an upload's acceptance for those that joined it.
  void Settle(const std::shared_ptr<Admission>& a, const base::Status& st);
  bool Settled(const Admission& a);
  // Waits for the outcome of `a`'s acceptance.
  base::Status AwaitSettled(const std::shared_ptr<Admission>& a);

  // Lists the upload `id` of the path as running, with its live figures
  // (null: no longer); the scope of its hold, nullopt when `id` does not
  // hold the path.
  std::optional<Scope> Attach(const std::string& absPath, uint64_t id,
                              std::shared_ptr<LiveUpload> live);
  // The uploads listed as running, by path.
  std::map<std::string, std::shared_ptr<LiveUpload>> Running();
  // The path's upload when it is listed as running; null otherwise.
  std::shared_ptr<LiveUpload> RunningOf(const std::string& absPath);

  // Marks the upload holding the path as cancelled (once); nullopt when
  // nothing holds the path. The caller cancels the scope it is given.
  std::optional<Holder> MarkCanceled(const std::string& absPath);
  // Whether MarkCanceled marked the upload `id` of the path.
  bool Canceled(const std::string& absPath, uint64_t id);
  // Blocks until `id` no longer holds the path.
  void WaitReleased(const std::string& absPath, uint64_t id);

  // Blocks until no path is held.
  void WaitIdle();

  // Refuses further reservations and cancels the scope of every hold (and
  // Life). Later calls do nothing.
  void Stop();
  bool Stopping();
  // The registry's life, cancelled by Stop: the scope of work that serves
  // no one upload (the client of a discard).
  const base::Context::Ptr& Life() const { return life_; }

  StatusFallback& Fallback() { return fallback_; }
  UploadEvents& Events() { return events_; }

 private:
  struct Reservation {
    uint64_t id = 0;
    bool discard = false;
    std::shared_ptr<Admission> admission;  // null for a discard
    base::Context::Ptr ctx;                // the upload's scope: digest check, then transfer
    base::Context::CancelFunc cancel;
    std::shared_ptr<LiveUpload> live;  // set once the upload is accepted
    bool canceled = false;             // CancelUpload stopped it
  };

  // With mu_ held.
  std::shared_ptr<Admission> sameRequest(const std::string& absPath, const Admission& a);
  base::Result<Reserved> reserve(const std::string& absPath, bool discard,
                                 std::shared_ptr<Admission> admission);

  StatusFallback fallback_;
  UploadEvents events_;
  base::Context::Ptr life_;
  base::Context::CancelFunc endLife_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Reservation> running_;  // guarded by mu_: paths held
  bool stopping_ = false;                       // guarded by mu_
  uint64_t lastUpload_ = 0;                     // guarded by mu_
};

}  // namespace wukd::manager
