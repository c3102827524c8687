// The resume pass of the file service: the uploads an earlier run of the
// daemon accepted and did not end go on, each with a client made the way
// UploadFile makes one (destinationOf, which the discard of a recorded
// upload uses too).
#include "internal/apiserver/grpcsvc/file.h"
#include "internal/client/storage.h"
#include "pkg/util/uri.h"

namespace wukd::grpcsvc {

base::Result<manager::Destination> destinationOf(
    const storage::UploadRequestRecord& r, const base::Context::Ptr& cancel,
    const std::shared_ptr<base::RateLimiter>& rateLimiter) {
  // The platform is asked again: the credentials are never stored.
  auto minio = client::GetMinioClient(r.recordName, r.filename, cancel, rateLimiter);
  if (!minio) return base::Fail(minio.error());
  auto uri = util::ParseURI(r.storageUri);
  if (!uri) return base::Fail(uri.error());
  return manager::Destination{std::move(minio->first), *uri, std::move(minio->second)};
}

manager::PrepareResume FileSrv::Destinations() const {
  return [limiter = UploadRateLimiter](const storage::UploadRequestRecord& r,
                                       const base::Context::Ptr& cancel) {
    return destinationOf(r, cancel, limiter);
  };
}

void FileSrv::ResumeUploads() { UploadManager->ResumeAccepted(Destinations()); }

}  // namespace wukd::grpcsvc
