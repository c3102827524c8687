// CancelUpload: the stop of a running upload (its task ends it: abort, drop
// the bookkeeping, FAILED "Upload canceled"; UploadEngine::endCanceled in
// upload.cc) and the discard of what an ended upload left (abort the
// recorded multipart upload, drop every record of the path).
#include <utility>

#include "lib/base/format.h"
#include "lib/log/log.h"
#include "pkg/manager/control.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"
#include "pkg/util/uri.h"

namespace wukd::manager {
namespace {

base::Error notFound(const std::string& absPath) {
  return base::Error::Status(base::Code::kNotFound,
                             base::Sprintf("No upload of file: %s", absPath));
}

}  // namespace

base::Result<CancelOutcome> UploadControl::CancelUpload(const std::string& absPath,
                                                        const PrepareResume& prepare) {
  for (;;) {
    if (auto held = registry_.MarkCanceled(absPath)) {
      if (held->cancel) {
        logging::Infof("Cancel upload file: %s", absPath);
        held->cancel();
      }
      // The upload's task (or the other call's discard) finishes the work.
      registry_.WaitReleased(absPath, held->id);
      return held->discard ? CancelOutcome::kDiscarded : CancelOutcome::kStopped;
    }
    if (registry_.Stopping()) return base::Fail("Upload manager is stopping");
    // A path with nothing to discard is not held even for a moment: an
    // UploadFile of it that comes at once is not refused.
    if (unknown(absPath)) return std::unexpected(notFound(absPath));
    auto reserved = registry_.Reserve(absPath, /*discard=*/true);
    // An upload of the path began meanwhile: that is what to cancel.
    if (!reserved) continue;
    auto outcome = discard(absPath, prepare);
    registry_.Unreserve(absPath, reserved->id);
    return outcome;
  }
}

base::Result<CancelOutcome> UploadControl::discard(const std::string& absPath,
                                                   const PrepareResume& prepare) {
  // Read again now that the path is held: an upload may have ended meanwhile.
  storage::PathRecords records = storage::ReadPathRecords(store_, absPath);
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
      auto dest = prepare(where, registry_.Life());
      if (!dest) {
        return std::unexpected(dest.error().Wrap(base::Sprintf("abort multipart upload: %s", id)));
      }
      if (auto st = AbortRecordedUpload(absPath, id, *dest); !st) {
        return std::unexpected(st.error().Wrap(base::Sprintf("abort multipart upload: %s", id)));
      }
    }
  }
  storage::Batch b;
  storage::DeletePathRecords(b, absPath);
  if (auto st = store_.Write(b); !st && store_.opened()) {
    return std::unexpected(st.error().Wrap("drop the records"));
  }
  fallback_.Forget(absPath);
  progress_.table.Drop(absPath);
  events_.Publish(absPath, UploadChange::kRemoved);
  return CancelOutcome::kDiscarded;
}

bool UploadControl::unknown(const std::string& absPath) {
  return storage::ReadPathRecords(store_, absPath).empty() && fallback_.Paths().count(absPath) == 0;
}

}  // namespace wukd::manager
