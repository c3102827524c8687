// The upload service: ListUploads reports the uploads the daemon knows
// (running in this process or recorded in its store), newest first, a page
// at a time (page_size, page_token, next_page_token; a page stays under
// kListPageBytes whatever its entries hold), optionally only those of some
// files; WatchUploads streams the same entries, first those known at its
// start, then every change as it happens (watch.cc); CancelUpload stops a
// running upload, or discards the records an ended one left, aborting its
// multipart upload at the store.
//
// CancelUpload takes the file name in the form ProgressUploadFile takes it
// and means the same path text (filePathText), but the file need not exist:
// a failed upload's file may have been removed since. A path the daemon
// knows nothing of answers NotFound. Cancelling twice is harmless: the
// second call discards what the stopped upload left (its FAILED entry;
// nothing stays at the store), a third answers NotFound; calls that come
// while another cancel of the path is under way wait for it and succeed.
//
// Thread-safety: the handlers run concurrently on call threads; they share
// only the upload manager, which guards its own state.
#pragma once

#include <memory>

#include "google/protobuf/empty.pb.h"
#include "lib/base/error.h"
#include "lib/rpc/call.h"
#include "lib/rpc/server.h"
#include "pkg/manager/upload.h"
#include "veltora/wukd/v1alpha1/services/upload.pb.h"

namespace wukd::grpcsvc {

// Where ListUploads ends a page early: well under the 4 MiB a gRPC client
// takes by default, whatever the page size asked for.
inline constexpr size_t kListPageBytes = 512 * 1024;

class UploadSrv {
 public:
  // `prepare` makes the client a discard aborts a recorded upload with.
  UploadSrv(std::shared_ptr<manager::UploadManager> uploadManager, manager::PrepareResume prepare)
      : UploadManager(std::move(uploadManager)), prepare_(std::move(prepare)) {}

  base::Result<veltora::wukd::v1alpha1::services::ListUploadsResponse> ListUploads(
      rpc::CallContext& call, const veltora::wukd::v1alpha1::services::ListUploadsRequest& req);
  // Sends the entry of every upload known (of the requested files only, when
  // some are named), then a message with `synced` set, then every change:
  // the entry as it is then, or `removed` with the path for a discard.
  // Progress of a running upload comes at most every 200 ms; a state change
  // or a failure at once. A reader that falls more than a few thousand paths
  // behind gets every entry again, then `synced` again. Ends with Canceled
  // once the client has gone, with Unavailable when the daemon stops
  // (CloseWatches).
  base::Status WatchUploads(rpc::CallContext& call,
                            const veltora::wukd::v1alpha1::services::WatchUploadsRequest& req,
                            rpc::ServerStream& out);
  // The call's context is not used: a client that goes away does not leave
  // a stop or a discard half done.
  base::Result<google::protobuf::Empty> CancelUpload(
      rpc::CallContext& call, const veltora::wukd::v1alpha1::services::CancelUploadRequest& req);

  std::shared_ptr<manager::UploadManager> UploadManager;

 private:
  manager::PrepareResume prepare_;
};

// The list entry of one upload as the API sends it.
veltora::wukd::v1alpha1::services::Upload uploadMessage(const manager::UploadSummary& s);

}  // namespace wukd::grpcsvc
