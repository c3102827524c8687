// WatchUploads: the upload list's entries as a stream, from a snapshot on
// through the engine's pushed changes (pkg/manager/upload_events.h).
#include <set>
#include <string>

#include "internal/apiserver/grpcsvc/file.h"
#include "internal/apiserver/grpcsvc/upload.h"

namespace wukd::grpcsvc {
namespace {

namespace services = veltora::wukd::v1alpha1::services;

base::Status clientGone() {
  return base::Fail(base::Error::Status(base::Code::kCanceled, "the client went away"));
}

// Sends the entries known now of `paths` (every upload when empty), then
// `synced`. False once the client is gone.
bool sendSnapshot(manager::UploadManager& manager, const std::set<std::string>& paths,
                  rpc::ServerStream& out) {
  services::WatchUploadsResponse msg;
  auto send = [&](const manager::UploadSummary& s) {
    msg.Clear();
    *msg.mutable_upload() = uploadMessage(s);
    return out.Send(msg);
  };
  if (paths.empty()) {
    // A page at a time: a store of years of records is never held whole.
    manager::ListQuery query{.pageSize = manager::kMaxListPageSize};
    for (;;) {
      manager::UploadPage page = manager.ListUploadsPage(query);
      for (const auto& s : page.uploads) {
        if (!send(s)) return false;
      }
      if (!page.more || page.uploads.empty()) break;
      query.after = manager::PositionOf(page.uploads.back());
    }
  } else {
    for (const auto& path : paths) {
      if (auto s = manager.Summary(path); s && !send(*s)) return false;
    }
  }
  msg.Clear();
  msg.set_synced(true);
  // After the snapshot: a read of it may have found the store unreadable.
  msg.set_store_warning(manager.StoreWarning());
  return out.Send(msg);
}

}  // namespace

base::Status UploadSrv::WatchUploads(rpc::CallContext&, const services::WatchUploadsRequest& req,
                                     rpc::ServerStream& out) {
  manager::WatchOptions options;
  for (const auto& f : req.files()) options.paths.insert(filePathText(f));
  // Before the snapshot, so that no change after it is missed.
  auto watch = UploadManager->Watch(options);
  if (!sendSnapshot(*UploadManager, options.paths, out)) return clientGone();
  services::WatchUploadsResponse msg;
  while (auto batch = watch->Next(out.done())) {
    if (batch->resync) {
      if (!sendSnapshot(*UploadManager, options.paths, out)) return clientGone();
      continue;
    }
    for (const auto& e : batch->events) {
      msg.Clear();
      // The entry as it is now: a change coalesced with later ones reads the
      // latest figures.
      auto s = UploadManager->Summary(e.path);
      if (s) {
        *msg.mutable_upload() = uploadMessage(*s);
      } else {
        msg.mutable_upload()->set_path(e.path);
        msg.set_removed(true);
      }
      if (!out.Send(msg)) return clientGone();
    }
  }
  if (out.done()->Done()) return clientGone();
  return base::Fail(base::Error::Status(base::Code::kUnavailable, "wukd is stopping"));
}

}  // namespace wukd::grpcsvc
