// The file service handler. This version answers every method with
// Unimplemented until the upload front is built on it.
//
//   auto srv = wukd::grpcsvc::NewFileServer();
//   srv->UploadFile(call, request);
//
// Methods run on call threads, any number at a time.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>

#include "lib/base/error.h"
#include "lib/rpc/call.h"
#include "veltora/wukd/v1alpha1/services/file.pb.h"

namespace wukd::grpcsvc {

class FileSrv {
 public:
  base::Result<google::protobuf::Empty> UploadFile(
      rpc::CallContext& call, const veltora::wukd::v1alpha1::services::UploadFileRequest& req);
  base::Result<veltora::wukd::v1alpha1::services::ProgressUploadFileResponse> ProgressUploadFile(
      rpc::CallContext& call,
      const veltora::wukd::v1alpha1::services::ProgressUploadFileRequest& req);
};

std::shared_ptr<FileSrv> NewFileServer();

}  // namespace wukd::grpcsvc
