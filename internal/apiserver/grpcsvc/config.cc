#include "internal/apiserver/grpcsvc/config.h"

#include "internal/config/wukd/config.h"

namespace wukd::grpcsvc {

namespace services = veltora::wukd::v1alpha1::services;

base::Result<services::ListConfigsResponse> configSrv::ListConfigs(
    rpc::CallContext&, const services::ListConfigsRequest&) const {
  services::ListConfigsResponse resp;
  auto* bootstrap = resp.mutable_bootstrap();
  *bootstrap = config::DaemonConf().Bootstrap;
  if (bootstrap->has_platform()) bootstrap->mutable_platform()->clear_access_token();
  if (bootstrap->has_storage()) bootstrap->mutable_storage()->clear_access_key_secret();
  return resp;
}

}  // namespace wukd::grpcsvc
