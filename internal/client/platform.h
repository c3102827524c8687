// The platform's RPC clients: the warehouse service and the security-token
// service over gRPC-Web, bound to the daemon configuration's platform
// endpoint and authorised by NewAuthInterceptor. Built afresh for each upload
// request by GetMinioClient (storage.h); they keep no state between calls
// besides their URLs, and connections are pooled by the process-wide HTTP
// client. Calls block the calling thread (10 s to connect, 60 s per call);
// clients may be used from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/rpcclient/client.h"
#include "veltora/dataplatform/v1alpha1/resources/warehouse.pb.h"
#include "veltora/dataplatform/v1alpha1/services/warehouse.pb.h"
#include "veltora/datastorage/v1alpha1/services/security_token.pb.h"

namespace wukd::client {

namespace dpv1 = veltora::dataplatform::v1alpha1;
namespace dsv1 = veltora::datastorage::v1alpha1;

// Client of "veltora.dataplatform.v1alpha1.services.WarehouseService".
class WarehouseServiceClient {
 public:
  virtual ~WarehouseServiceClient() = default;
  virtual base::Result<dpv1::resources::Warehouse> GetWarehouse(
      const dpv1::services::GetWarehouseRequest& request) const = 0;
};

// Client of "veltora.datastorage.v1alpha1.services.SecurityTokenService".
class SecurityTokenServiceClient {
 public:
  virtual ~SecurityTokenServiceClient() = default;
  virtual base::Result<dsv1::services::GenerateSecurityTokenResponse> GenerateSecurityToken(
      const dsv1::services::GenerateSecurityTokenRequest& request) const = 0;
};

struct PlatformClientV1 {
  std::shared_ptr<WarehouseServiceClient> WarehouseClient;
};

struct StorageClientV1 {
  std::shared_ptr<SecurityTokenServiceClient> SecurityTokenClient;
};

struct GrpcConn {
  std::shared_ptr<::wukd::client::PlatformClientV1> PlatformClientV1;
  std::shared_ptr<::wukd::client::StorageClientV1> StorageClientV1;

  // Seven-day credentials for the object store; errors wrapped with
  // "call GenerateSecurityToken failed".
  base::Result<dsv1::services::GenerateSecurityTokenResponse> getSecurityToken() const;
};

// `addr` is the platform's base URL; trailing "/" are removed, a path prefix
// stays. Nothing is contacted; a URL that does not parse makes every call
// fail with "unavailable: ...".
base::Result<std::shared_ptr<PlatformClientV1>> InitPlatformClientV1(
    std::string_view addr, rpcclient::Options options = {});
base::Result<std::shared_ptr<StorageClientV1>> InitStorageClientV1(std::string_view addr,
                                                                   rpcclient::Options options = {});

// Both clients on the daemon configuration's platform endpoint; cancelling
// `cancel` ends their calls.
base::Result<std::shared_ptr<GrpcConn>> initGrpcConn(const base::Context::Ptr& cancel = nullptr);

}  // namespace wukd::client
