// CancelUpload: the stop of a running upload (its task ends it: abort, drop
// the bookkeeping, FAILED "Upload canceled") and the discard of what an
// ended upload left (abort the recorded multipart upload, drop every record
// of the path).
#include <chrono>
#include <utility>

#include "lib/base/format.h"
#include "lib/log/log.h"
#include "pkg/manager/upload.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"
#include "pkg/util/uri.h"

namespace wukd::manager {
namespace {

using veltora::wukd::v1alpha1::enums::UploadStateEnum;

int64_t unixNanoNow() { return storage::UnixNano(std::chrono::system_clock::now()); }

base::Error notFound(const std::string& absPath) {
  return base::Error::Status(base::Code::kNotFound,
                             base::Sprintf("No upload of file: %s", absPath));
}

}  // namespace

base::Result<CancelOutcome> UploadManager::CancelUpload(const std::string& absPath,
                                                        const PrepareResume& prepare) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (auto it = running_.find(absPath); it != running_.end()) {
      Reservation& r = it->second;
      const uint64_t id = r.id;
      const bool discarding = r.discard;
      if (!r.discard && !r.canceled) {
        r.canceled = true;
        base::Context::CancelFunc cancel = r.cancel;
        lock.unlock();
        logging::Infof("Cancel upload file: %s", absPath);
        // Outside the lock: a cancellation runs the wake-ups of whatever waits.
        cancel();
        lock.lock();
      }
      // The upload's task (or the other call's discard) finishes the work.
      idle_.wait(lock, [&] {
        auto now = running_.find(absPath);
        return now == running_.end() || now->second.id != id;
      });
      return discarding ? CancelOutcome::kDiscarded : CancelOutcome::kStopped;
    }
    if (stopping_) return base::Fail("Upload manager is stopping");
    lock.unlock();
    // A path with nothing to discard is not held even for a moment: an
    // UploadFile of it that comes at once is not refused.
    if (unknown(absPath)) return std::unexpected(notFound(absPath));
    auto reserved = reserve(absPath, /*discard=*/true);
    // An upload of the path began meanwhile: that is what to cancel.
    if (!reserved) continue;
    auto outcome = discard(absPath, prepare);
    unreserve(absPath, reserved->id);
    return outcome;
  }
}

base::Result<CancelOutcome> UploadManager::discard(const std::string& absPath,
                                                   const PrepareResume& prepare) {
  // Read again now that the path is held: an upload may have ended meanwhile.
  storage::PathRecords records = storage::ReadPathRecords(storage::db(), absPath);
  if (records.empty() && fallback_.Paths().count(absPath) == 0) {
    return std::unexpected(notFound(absPath));
  }
  logging::Infof("Discard upload file: %s", absPath);
  if (records.uploadId && !records.uploadId->empty()) {
    const std::string& id = *records.uploadId;
    // Where the upload goes: the info record, else the request of an upload
    // that never ended.
    storage::UploadRequestRecord where;
    where.absPath = absPath;
    if (records.info) {
      auto info = storage::ParseUploadInfo(*records.info);
      where.recordName = info.recordName;
      where.filename = info.filename;
      where.storageUri = info.storageUri;
    }
    if (where.storageUri.empty() && records.request) {
      if (auto request = storage::ParseUploadRequest(*records.request)) {
        where.recordName = request->recordName;
        where.filename = request->filename;
        where.storageUri = request->storageUri;
      }
    }
    if (where.storageUri.empty()) {
      // A store of an older version: nothing says where the upload went, so
      // nothing can reach it; its records would only ever show it.
      logging::Warnf("Recorded upload: %s of: %s cannot be aborted: its destination is unknown", id,
                     absPath);
    } else {
      auto dest = prepare(where, life_);
      if (!dest) {
        return std::unexpected(dest.error().Wrap(base::Sprintf("abort multipart upload: %s", id)));
      }
      if (auto st = abortRecorded(absPath, id, *dest); !st) {
        return std::unexpected(st.error().Wrap(base::Sprintf("abort multipart upload: %s", id)));
      }
    }
  }
  storage::Batch b;
  storage::DeletePathRecords(b, absPath);
  if (auto st = storage::db().Write(b); !st && storage::db().opened()) {
    return std::unexpected(st.error().Wrap("drop the records"));
  }
  fallback_.Forget(absPath);
  uploadProgressMap().Drop(absPath);
  events_.Publish(absPath, UploadChange::kRemoved);
  return CancelOutcome::kDiscarded;
}

bool UploadManager::unknown(const std::string& absPath) {
  return storage::ReadPathRecords(storage::db(), absPath).empty() &&
         fallback_.Paths().count(absPath) == 0;
}

base::Status UploadManager::abortRecorded(const std::string& absPath, const std::string& uploadId,
                                          const Destination& dest) {
  auto st =
      dest.client->AbortMultipartUpload(dest.storageUri.Bucket, dest.storageUri.Key, uploadId);
  // An upload the store no longer knows is as good as aborted.
  if (!st && st.error().reason() != "NoSuchUpload") {
    logging::Warnf("Abort multipart upload: %s of: %s err: %v", uploadId, absPath, st.error());
    return st;
  }
  logging::Infof("Abort multipart upload: %s of: %s", uploadId, absPath);
  return {};
}

void UploadManager::endCanceled(Job& job) {
  // The multipart upload the store records for the path; a multipart upload
  // recorded nowhere was aborted by the upload itself.
  bool gone = true;
  auto id = storage::db().Get(storage::keyUploadId(job.absPath));
  if (id && !id->empty()) {
    if (!job.dest && job.prepare) {
      // A resumed upload cut off before it had a client.
      // Not the upload's own scope: the cancel has ended it.
      auto dest = job.prepare(job.request, life_);
      if (dest) {
        job.dest = std::move(*dest);
      } else {
        logging::Warnf("Abort multipart upload: %s of: %s err: %v", *id, job.absPath, dest.error());
      }
    }
    gone = job.dest && abortRecorded(job.absPath, *id, *job.dest).has_value();
  }
  std::string error(kUploadCanceled);
  job.info.endUnixNano = unixNanoNow();
  std::string stateKey = storage::keyUploadState(job.absPath);
  storage::Batch b;
  b.Put(stateKey, UploadStateEnum::UploadState_Name(UploadStateEnum::FAILED));
  b.Put(storage::keyUploadError(job.absPath), error);
  b.Put(storage::keyUploadInfo(job.absPath), storage::EncodeUploadInfo(job.info));
  b.Delete(storage::keyUploadRequest(job.absPath));
  // An upload that could not be aborted keeps its bookkeeping: a discard can
  // try again.
  if (gone) storage::DeleteMultipartRecords(b, job.absPath);
  auto written = storage::db().Write(b);
  if (!written) logging::Errorf("Put upload state: %s error: %v", stateKey, written.error());
  fallback_.SetState(job.absPath, UploadStateEnum::FAILED, written.has_value());
  fallback_.SetInfo(job.absPath, job.info, written.has_value());
  fallback_.SetError(job.absPath, error, written.has_value());
  events_.Publish(job.absPath, UploadChange::kState);
  logging::Errorf("Upload file failed: %v", error);
}

}  // namespace wukd::manager
