// The configuration service: ListConfigs reports the daemon configuration
// with its credentials left empty.
//
// Stateless; runs on call threads, any number at a time (the configuration is
// only read after start-up).
#pragma once

#include "lib/base/error.h"
#include "lib/rpc/call.h"
#include "veltora/wukd/v1alpha1/services/config.pb.h"

namespace wukd::grpcsvc {

class configSrv {
 public:
  // A copy of the daemon Bootstrap without platform.access_token and
  // storage.access_key_secret; absent sections stay absent. Never fails.
  base::Result<veltora::wukd::v1alpha1::services::ListConfigsResponse> ListConfigs(
      rpc::CallContext& call,
      const veltora::wukd::v1alpha1::services::ListConfigsRequest& req) const;
};

}  // namespace wukd::grpcsvc
