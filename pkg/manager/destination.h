// Where an upload goes once it is no longer the caller's request: the S3
// client, target and object tags a resumed upload is sent with, the callback
// that makes them again from a kept record, and the abort of a multipart
// upload recorded for a path (a cancelled upload's end, a discard).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/s3/client.h"
#include "pkg/storage/upload_request.h"
#include "pkg/util/uri.h"

namespace wukd::manager {

// Where a resumed upload goes: the S3 client, the target, the object tags.
struct Destination {
  std::shared_ptr<s3::Client> client;
  util::URI storageUri;
  std::map<std::string, std::string> userTags;
};
// Builds the destination of a resumed upload from its request record; runs
// on the upload's task (or, for a discard, on the caller's thread).
// Cancelling `cancel` (the upload's scope, or the registry's life for a
// discard) ends the platform calls it makes.
using PrepareResume = std::function<base::Result<Destination>(
    const storage::UploadRequestRecord& request, const base::Context::Ptr& cancel)>;

// Aborts the multipart upload `uploadId` recorded for the path; succeeds
// when it no longer stays open (aborted, or unknown to the store). Logs the
// outcome. Blocks on the store; safe from any thread.
base::Status AbortRecordedUpload(const std::string& absPath, const std::string& uploadId,
                                 const Destination& dest);

}  // namespace wukd::manager
