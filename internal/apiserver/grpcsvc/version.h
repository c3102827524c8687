// The version service: GetVersion reports the build's version record.
//
// Stateless; runs on call threads, any number at a time.
#pragma once

#include "lib/base/error.h"
#include "lib/rpc/call.h"
#include "veltora/common/version.pb.h"
#include "veltora/wukd/v1alpha1/services/version.pb.h"

namespace wukd::grpcsvc {

class versionSrv {
 public:
  // A fresh record from the build-time values. Never fails.
  base::Result<veltora::common::Version> GetVersion(
      rpc::CallContext& call,
      const veltora::wukd::v1alpha1::services::GetVersionRequest& req) const;
};

}  // namespace wukd::grpcsvc
