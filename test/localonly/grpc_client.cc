// A native gRPC client (grpc++) for the local-only tests: makes a series of
// calls on one channel, each with the channel's :authority or one of its own,
// and prints one line per call.
//
//   localonly_grpc_client 127.0.0.1:8091 version configs@evil.example version
//   -> version OK v0.0.0
//      configs PERMISSION_DENIED Received http2 header with status: 403
//      version OK v0.0.0
//
// A call is METHOD or METHOD@AUTHORITY, METHOD being version (GetVersion),
// configs (ListConfigs) or progress (ProgressUploadFile of a file that does
// not exist, whose handler logs an error). The line holds the method, the
// status code's name and the version title, the listen address or the error
// message. Exits 0 once every
// call went out, whatever its status; 2 on bad usage.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <string>

#include "veltora/wukd/v1alpha1/services/config.grpc.pb.h"
#include "veltora/wukd/v1alpha1/services/file.grpc.pb.h"
#include "veltora/wukd/v1alpha1/services/version.grpc.pb.h"

namespace {

namespace services = veltora::wukd::v1alpha1::services;

const char* CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  int i = static_cast<int>(code);
  return i >= 0 && i < 17 ? kNames[i] : "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: localonly_grpc_client HOST:PORT METHOD[@AUTHORITY]...\n";
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  auto version = services::VersionService::NewStub(channel);
  auto configs = services::ConfigService::NewStub(channel);
  auto files = services::FileService::NewStub(channel);
  for (int i = 2; i < argc; ++i) {
    std::string call = argv[i];
    std::string method = call.substr(0, call.find('@'));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (auto at = call.find('@'); at != std::string::npos) ctx.set_authority(call.substr(at + 1));
    grpc::Status st;
    std::string detail;
    if (method == "version") {
      veltora::common::Version v;
      st = version->GetVersion(&ctx, services::GetVersionRequest(), &v);
      detail = v.title();
    } else if (method == "configs") {
      services::ListConfigsResponse resp;
      st = configs->ListConfigs(&ctx, services::ListConfigsRequest(), &resp);
      detail = resp.bootstrap().address();
    } else if (method == "progress") {
      services::ProgressUploadFileRequest req;
      req.set_file("files//nonexistent/localonly-probe");
      services::ProgressUploadFileResponse resp;
      st = files->ProgressUploadFile(&ctx, req, &resp);
    } else {
      std::cerr << "unknown method " << method << "\n";
      return 2;
    }
    std::cout << method << " " << CodeName(st.error_code()) << " "
              << (st.ok() ? detail : st.error_message()) << std::endl;
  }
  return 0;
}
