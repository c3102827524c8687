// Assembly of the object-store client for one record: temporary credentials
// and the warehouse's storage endpoint and region from the platform, the six
// object tags from the record name, the file name and the claims of the
// token the platform calls carry (bearerToken(), interceptor.h). Nothing is
// cached: every call makes new platform clients, two
// platform calls and a new S3 client. Runs on the calling request's thread and
// blocks it; safe to run from several requests at once. No secret (access
// token, access key secret, session token) goes into an error or a log line.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/rate_limiter.h"
#include "lib/s3/client.h"
#include "x/name/record.h"

namespace wukd::client {

using UserTags = std::map<std::string, std::string>;

// The S3 client for the record's warehouse storage and the object tags.
// Errors, outermost wrap first: "invalid project name", "get minio client
// failed", "get user tags failed", "get security token failed", "get platform
// failed", "init minio client failed". Cancelling `cancel` ends the platform
// calls in flight (code Canceled). The client sends through `rateLimiter`
// (null: no limit), shared with the daemon's other clients.
base::Result<std::pair<std::shared_ptr<s3::Client>, UserTags>> GetMinioClient(
    std::string_view recordName, std::string_view filename,
    const base::Context::Ptr& cancel = nullptr,
    std::shared_ptr<base::RateLimiter> rateLimiter = nullptr);

// The six tags "X-WUK-RECORD-ID", "X-WUK-PROJECT-ID", "X-WUK-WAREHOUSE-ID",
// "X-WUK-FILENAME", "x-wuk-organization-id", "x-wuk-user-id". A token whose
// claims cannot be read is logged ("decode token payload error: %v") and its
// error returned.
base::Result<UserTags> GetUserTags(const name::RecordName& recordName, std::string_view filename,
                                   std::string_view token);

// An HTTPS S3 client for `endpoint` (host[:port]) with static SigV4
// credentials, sending through `rateLimiter` (null: no limit); errors wrapped
// with "init minio client failed".
base::Result<std::shared_ptr<s3::Client>> initMinioClient(
    std::string_view endpoint, std::string_view region, std::string_view accessKey,
    std::string_view accessSecret, std::string_view token,
    std::shared_ptr<base::RateLimiter> rateLimiter = nullptr);

}  // namespace wukd::client
