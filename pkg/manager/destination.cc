#include "pkg/manager/destination.h"

#include "lib/log/log.h"

namespace wukd::manager {

base::Status AbortRecordedUpload(const std::string& absPath, const std::string& uploadId,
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

}  // namespace wukd::manager
