/*
 * Answers the version call with the build's own record; the request and call context are ignored.
 */
#include "internal/apiserver/grpcsvc/version.h"

#include "version/version.h"

namespace wukd::grpcsvc {

base::Result<veltora::common::Version> versionSrv::GetVersion(
    rpc::CallContext&, const veltora::wukd::v1alpha1::services::GetVersionRequest&) const {
  return wukd::version::GetVersion();
}

}  // namespace wukd::grpcsvc
