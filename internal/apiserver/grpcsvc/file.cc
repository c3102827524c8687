#include "internal/apiserver/grpcsvc/file.h"

namespace wukd::grpcsvc {

namespace services = veltora::wukd::v1alpha1::services;

base::Result<google::protobuf::Empty> FileSrv::UploadFile(rpc::CallContext&,
                                                          const services::UploadFileRequest&) {
  return base::Fail(
      base::Error::Status(base::Code::kUnimplemented, "method UploadFile not implemented"));
}

base::Result<services::ProgressUploadFileResponse> FileSrv::ProgressUploadFile(
    rpc::CallContext&, const services::ProgressUploadFileRequest&) {
  return base::Fail(
      base::Error::Status(base::Code::kUnimplemented, "method ProgressUploadFile not implemented"));
}

std::shared_ptr<FileSrv> NewFileServer() { return std::make_shared<FileSrv>(); }

}  // namespace wukd::grpcsvc
