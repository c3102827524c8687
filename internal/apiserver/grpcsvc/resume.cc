// The resume pass of the file service: the uploads an earlier run of the
// daemon accepted and did not end go on, each with a client made the way
// UploadFile makes one.
#include "internal/apiserver/grpcsvc/file.h"
#include "internal/client/storage.h"
#include "pkg/util/uri.h"

namespace wukd::grpcsvc {

void FileSrv::ResumeUploads() {
  UploadManager->ResumeAccepted(
      [](const storage::UploadRequestRecord& r) -> base::Result<manager::Destination> {
        // The platform is asked again: the credentials are never stored.
        auto minio = client::GetMinioClient(r.recordName, r.filename);
        if (!minio) return base::Fail(minio.error());
        auto uri = util::ParseURI(r.storageUri);
        if (!uri) return base::Fail(uri.error());
        return manager::Destination{std::move(minio->first), *uri, std::move(minio->second)};
      });
}

}  // namespace wukd::grpcsvc
