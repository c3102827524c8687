// ResumeAccepted: the uploads whose request records the store holds (the
// last run accepted them and did not end them) go on, each in a task of its
// own, keeping the start time they were accepted with.
#include <chrono>
#include <memory>
#include <utility>

#include "lib/base/format.h"
#include "lib/log/log.h"
#include "pkg/manager/engine.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"
#include "pkg/storage/upload_request.h"

namespace wukd::manager {
namespace {

int64_t unixNanoNow() { return storage::UnixNano(std::chrono::system_clock::now()); }

}  // namespace

void UploadEngine::ResumeAccepted(const PrepareResume& prepare) {
  auto records = store_.Scan(storage::kUploadRequestPrefix);
  if (!records) {
    if (store_.opened()) logging::Errorf("Read upload requests err: %v", records.error());
    return;
  }
  for (auto& [key, value] : *records) {
    std::string absPath = key.substr(storage::kUploadRequestPrefix.size());
    auto request = storage::ParseUploadRequest(value);
    if (!request) {
      logging::Errorf("Upload request: %s unreadable: %v", key, request.error());
      storage::Batch b;
      b.Delete(key);
      (void)store_.Write(b);
      continue;
    }
    request->absPath = absPath;  // the key holds the path byte for byte
    logging::Infof("Resume upload file: %s", absPath);
    // The same request again joins the resumed upload: it was checked.
    auto admission = std::make_shared<Admission>(
        Admission{request->sha256,
                  {request->recordName, request->filename, request->storageUri},
                  base::Status{}});
    // The pruner's pass at start may hold the path while it looks at its
    // records (it keeps them: the request record says the upload resumes).
    auto reserved = registry_.ReserveAfterDiscard(absPath, admission);
    if (!reserved) {
      logging::Errorf("Resume upload file: %s failed: %v", absPath, reserved.error());
      continue;
    }
    if (reserved->join) continue;  // this very upload runs already
    // The same upload goes on: it keeps the start time recorded when it was
    // accepted (a store of an older version has none: it starts now).
    storage::UploadInfoRecord info;
    if (auto text = store_.Get(storage::keyUploadInfo(absPath))) {
      info = storage::ParseUploadInfo(*text);
    }
    info.recordName = request->recordName;
    info.filename = request->filename;
    info.storageUri = request->storageUri;
    info.size = request->identity.size;
    if (info.startUnixNano == 0) info.startUnixNano = unixNanoNow();
    info.endUnixNano = 0;
    if (auto now = util::StatIdentity(absPath); !now || *now != request->identity) {
      registry_.Unreserve(absPath, reserved->id);
      endUpload(
          absPath, info,
          base::Fail(now ? base::Errorf("File %s changed while the daemon was stopped", absPath)
                         : now.error().Wrap("resume upload")));
      continue;
    }
    Job job;
    job.absPath = absPath;
    job.size = request->identity.size;
    job.sha256 = request->sha256;
    job.identity = request->identity;
    job.upload = reserved->id;
    job.prepare = prepare;
    job.request = std::move(*request);
    job.info = info;
    auto written = store_.Put(storage::keyUploadInfo(absPath), storage::EncodeUploadInfo(info));
    fallback_.SetInfo(absPath, info, written.has_value());
    events_.Publish(absPath, UploadChange::kState);
    claimProgress(job);
    if (auto st = startTask(std::move(job)); !st) {
      logging::Errorf("Resume upload file: %s failed: %v", absPath, st.error());
    }
  }
}

}  // namespace wukd::manager
