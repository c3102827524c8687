#include "internal/apiserver/grpcsvc/upload.h"

#include <chrono>

#include "internal/apiserver/grpcsvc/file.h"
#include "lib/log/log.h"
#include "pkg/storage/upload_index.h"

namespace wukd::grpcsvc {
namespace {

namespace services = veltora::wukd::v1alpha1::services;

void setTime(google::protobuf::Timestamp* out, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    --seconds;
    nanos += 1000000000;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<int32_t>(nanos));
}

}  // namespace

services::Upload uploadMessage(const manager::UploadSummary& s) {
  services::Upload u;
  u.set_path(s.path);
  u.set_upload_state(s.state);
  u.set_progress_percentage(s.percent);
  u.set_bytes_sent(s.bytesSent);
  u.set_bytes_total(s.bytesTotal);
  u.set_rate_bytes_per_second(s.rate);
  if (s.start) setTime(u.mutable_start_time(), *s.start);
  if (s.end) setTime(u.mutable_end_time(), *s.end);
  u.set_upload_id(s.uploadId);
  u.set_parts_recorded(s.partsRecorded);
  u.set_parts_total(s.partsTotal);
  u.set_resumable(s.resumable);
  u.set_error(s.error);
  u.set_warning(s.warning);
  u.set_running(s.running);
  u.set_record_name(s.recordName);
  u.set_storage_uri(s.storageUri);
  u.set_filename(s.filename);
  u.set_part_size(s.partSize);
  return u;
}

base::Result<services::ListUploadsResponse> UploadSrv::ListUploads(
    rpc::CallContext&, const services::ListUploadsRequest& req) {
  if (req.page_size() < 0) {
    return base::Fail(
        base::Error::Status(base::Code::kInvalidArgument, "page_size must not be negative"));
  }
  manager::ListQuery query;
  query.pageSize = req.page_size();
  for (const auto& file : req.files()) query.paths.push_back(filePathText(file));
  if (!req.page_token().empty()) {
    auto after = storage::DecodePageToken(req.page_token());
    if (!after) return base::Fail(after.error());
    query.after = std::move(*after);
  }
  manager::UploadPage page = UploadManager->ListUploadsPage(query);
  services::ListUploadsResponse resp;
  size_t bytes = 0;
  for (size_t i = 0; i < page.uploads.size(); ++i) {
    services::Upload u = uploadMessage(page.uploads[i]);
    // Entries with long texts (paths, failure texts) end the page early
    // rather than make it large: a client's default limit is 4 MiB.
    bytes += u.ByteSizeLong() + 4;
    if (bytes > kListPageBytes && i > 0) {
      page.more = true;
      break;
    }
    *resp.add_uploads() = std::move(u);
  }
  if (page.more) {
    resp.set_next_page_token(
        storage::EncodePageToken(manager::PositionOf(page.uploads[resp.uploads_size() - 1])));
  }
  // After the listing: a read of it may have found the store unreadable.
  resp.set_store_warning(UploadManager->StoreWarning());
  return resp;
}

base::Result<google::protobuf::Empty> UploadSrv::CancelUpload(
    rpc::CallContext&, const services::CancelUploadRequest& req) {
  auto checked = checkedFilePath(req.file());
  if (!checked) {
    logging::Errorf("Cancel upload failed: %v", checked.error());
    return base::Fail(checked.error());
  }
  auto outcome = UploadManager->CancelUpload(*checked, prepare_);
  if (!outcome) {
    logging::Errorf("Cancel upload failed: %v", outcome.error());
    // NotFound keeps its code; anything else is wrapped like the file
    // service's errors (code Unknown).
    if (outcome.error().code() == base::Code::kNotFound) {
      return base::Fail(errorForClient(outcome.error(), *checked));
    }
    return base::Fail(errorForClient(outcome.error().Wrap("Cancel upload failed"), *checked));
  }
  // The engine logged what it did ("Cancel upload file: %s", "Discard upload
  // file: %s"); the per-call line tells the outcome.
  return google::protobuf::Empty();
}

}  // namespace wukd::grpcsvc
