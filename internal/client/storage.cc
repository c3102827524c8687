/*
 * Builds the S3 client and the object tags for one file of a record. The record name is parsed
 * first and decides the warehouse; the platform then supplies temporary credentials and the
 * storage endpoint, and the client is made from both. Each stage returns at once on failure and
 * carries its own wrap, so the error text tells how far the call got.
 */
#include "internal/client/storage.h"

#include "internal/client/interceptor.h"
#include "internal/client/platform.h"
#include "lib/log/log.h"
#include "pkg/util/token.h"

namespace wukd::client {

base::Result<std::pair<std::shared_ptr<s3::Client>, UserTags>> GetMinioClient(
    std::string_view recordName, std::string_view filename, const base::Context::Ptr& cancel,
    std::shared_ptr<base::RateLimiter> rateLimiter) {
  auto record = name::NewRecordName(recordName);
  if (!record) return std::unexpected(record.error().Wrap("invalid project name"));
  std::string warehouse = name::WarehouseName(record->WarehouseId);

  auto conn = initGrpcConn(cancel);
  if (!conn) return std::unexpected(conn.error().Wrap("get minio client failed"));

  // The tags name the account whose token the platform calls carry.
  auto tags = GetUserTags(*record, filename, bearerToken());
  // Made before credentials and warehouse are requested, so a token with unreadable claims ends
  // the call without either request.
  if (!tags) return std::unexpected(tags.error().Wrap("get user tags failed"));

  auto credentials = (*conn)->getSecurityToken();
  if (!credentials) return std::unexpected(credentials.error().Wrap("get security token failed"));

  dpv1::services::GetWarehouseRequest req;
  req.set_name(warehouse);
  auto w = (*conn)->PlatformClientV1->WarehouseClient->GetWarehouse(req);
  if (!w) return std::unexpected(w.error().Wrap("get platform failed"));

  auto client = initMinioClient(w->storage().endpoint(), w->storage().region(),
                                credentials->access_key_id(), credentials->access_key_secret(),
                                credentials->session_token(), std::move(rateLimiter));
  // Passed on as it is, because initMinioClient has already wrapped it.
  if (!client) return std::unexpected(client.error());
  return std::pair{std::move(*client), std::move(*tags)};
}

base::Result<UserTags> GetUserTags(const name::RecordName& recordName, std::string_view filename,
                                   std::string_view token) {
  auto claims = util::DecodePayload(token);
  if (!claims) {
    logging::Errorf("decode token payload error: %v", claims.error());
    return std::unexpected(claims.error());
  }
  // The pair holds the organization first and the user second. Map keys are case-sensitive and
  // sorted by byte, so the "X-" tags come before the "x-" ones.
  return UserTags{
      {"X-WUK-RECORD-ID", recordName.RecordId},       {"X-WUK-PROJECT-ID", recordName.ProjectId},
      {"X-WUK-WAREHOUSE-ID", recordName.WarehouseId}, {"X-WUK-FILENAME", std::string(filename)},
      {"x-wuk-organization-id", claims->first},       {"x-wuk-user-id", claims->second},
  };
}

base::Result<std::shared_ptr<s3::Client>> initMinioClient(
    std::string_view endpoint, std::string_view region, std::string_view accessKey,
    std::string_view accessSecret, std::string_view token,
    std::shared_ptr<base::RateLimiter> rateLimiter) {
  // The arguments are only views, so the options take their own copies and do not depend on how
  // long the caller's text lives.
  s3::ClientOptions options{
      .endpoint = std::string(endpoint),
      .credentials = {.access_key_id = std::string(accessKey),
                      .secret_access_key = std::string(accessSecret),
                      .session_token = std::string(token)},
      .region = std::string(region),
  };
  options.rate_limiter = std::move(rateLimiter);
  auto client = s3::Client::New(std::move(options));
  if (!client) return std::unexpected(client.error().Wrap("init minio client failed"));
  // Turned into a shared pointer so that the caller can hand the client to several owners.
  return std::shared_ptr<s3::Client>(std::move(*client));
}

}  // namespace wukd::client
