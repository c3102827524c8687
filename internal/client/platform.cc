/*
 * Ties two platform RPCs to their fixed method paths and offers them behind the abstract client
 * interfaces. initGrpcConn takes the endpoint from the daemon configuration and passes it, with
 * the cancel context, to both Init functions, which trim the address and attach the authorising
 * interceptor. The resulting GrpcConn holds both clients, and getSecurityToken makes its call
 * through the storage one.
 */
#include "internal/client/platform.h"

#include <string>

#include "internal/client/interceptor.h"
#include "internal/config/wukd/config.h"

namespace wukd::client {
namespace {

constexpr char kGetWarehouse[] =
    "/veltora.dataplatform.v1alpha1.services.WarehouseService/GetWarehouse";
constexpr char kGenerateSecurityToken[] =
    "/veltora.datastorage.v1alpha1.services.SecurityTokenService/GenerateSecurityToken";

// Seven days.
constexpr int64_t kSecurityTokenSeconds = 604800;

// The method paths begin with "/", so a slash left at the end would be doubled: "host/api//"
// becomes "host/api". An address of slashes alone becomes empty.
std::string baseURL(std::string_view addr) {
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  return std::string(addr);
}

// Assigns the interceptor list instead of adding to it, so interceptors set by the caller are not
// kept; the other options, such as cancel, pass through.
rpcclient::Options withAuth(rpcclient::Options options) {
  options.interceptors = {NewAuthInterceptor()};
  return options;
}

class warehouseClient : public WarehouseServiceClient {
 public:
  warehouseClient(std::string base, rpcclient::Options options)
      : get_(std::move(base), kGetWarehouse, std::move(options)) {}
  base::Result<dpv1::resources::Warehouse> GetWarehouse(
      const dpv1::services::GetWarehouseRequest& request) const override {
    dpv1::resources::Warehouse out;
    // A failed call passes its error on unchanged and drops whatever `out` holds.
    if (auto st = get_.Call(request, &out); !st) return std::unexpected(st.error());
    return out;
  }

 private:
  rpcclient::UnaryClient get_;
};

class securityTokenClient : public SecurityTokenServiceClient {
 public:
  securityTokenClient(std::string base, rpcclient::Options options)
      : generate_(std::move(base), kGenerateSecurityToken, std::move(options)) {}
  base::Result<dsv1::services::GenerateSecurityTokenResponse> GenerateSecurityToken(
      const dsv1::services::GenerateSecurityTokenRequest& request) const override {
    dsv1::services::GenerateSecurityTokenResponse out;
    if (auto st = generate_.Call(request, &out); !st) return std::unexpected(st.error());
    return out;
  }

 private:
  rpcclient::UnaryClient generate_;
};

}  // namespace

base::Result<std::shared_ptr<PlatformClientV1>> InitPlatformClientV1(std::string_view addr,
                                                                     rpcclient::Options options) {
  auto c = std::make_shared<PlatformClientV1>();
  // baseURL makes a string of its own, so the memory behind `addr` need not outlive this call.
  c->WarehouseClient =
      std::make_shared<warehouseClient>(baseURL(addr), withAuth(std::move(options)));
  return c;
}

base::Result<std::shared_ptr<StorageClientV1>> InitStorageClientV1(std::string_view addr,
                                                                   rpcclient::Options options) {
  auto c = std::make_shared<StorageClientV1>();
  c->SecurityTokenClient =
      std::make_shared<securityTokenClient>(baseURL(addr), withAuth(std::move(options)));
  return c;
}

base::Result<std::shared_ptr<GrpcConn>> initGrpcConn(const base::Context::Ptr& cancel) {
  const std::string& endpoint = config::DaemonConf().Bootstrap.platform().endpoint();
  auto platform = InitPlatformClientV1(endpoint, {.cancel = cancel});
  if (!platform) return std::unexpected(platform.error().Wrap("init platform client failed"));
  auto storage = InitStorageClientV1(endpoint, {.cancel = cancel});
  if (!storage) return std::unexpected(storage.error().Wrap("init storage client failed"));
  // Made only once both clients exist, so a caller never receives a connection with one of them
  // unset.
  auto conn = std::make_shared<GrpcConn>();
  conn->PlatformClientV1 = std::move(*platform);
  conn->StorageClientV1 = std::move(*storage);
  return conn;
}

// Needs StorageClientV1 and its SecurityTokenClient to be set, as initGrpcConn leaves them; both
// are dereferenced without a check.
base::Result<dsv1::services::GenerateSecurityTokenResponse> GrpcConn::getSecurityToken() const {
  dsv1::services::GenerateSecurityTokenRequest req;
  req.mutable_expire_duration()->set_seconds(kSecurityTokenSeconds);
  req.mutable_expire_duration()->set_nanos(0);
  auto resp = StorageClientV1->SecurityTokenClient->GenerateSecurityToken(req);
  if (!resp) return std::unexpected(resp.error().Wrap("call GenerateSecurityToken failed"));
  return resp;
}

}  // namespace wukd::client
