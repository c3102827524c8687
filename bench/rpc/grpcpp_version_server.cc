// The reference for the call-rate benchmark: a minimal grpc++ server that
// answers VersionService.GetVersion with the same message the daemon sends.
//
//   grpcpp_version_server PORT
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "veltora/wukd/v1alpha1/services/version.grpc.pb.h"
#include "version/version.h"

namespace services = veltora::wukd::v1alpha1::services;

class VersionServer final : public services::VersionService::Service {
  grpc::Status GetVersion(grpc::ServerContext*, const services::GetVersionRequest*,
                          veltora::common::Version* out) override {
    *out = wukd::version::GetVersion();
    return grpc::Status::OK;
  }
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: grpcpp_version_server PORT\n";
    return 2;
  }
  VersionServer service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::cout << "listening on 127.0.0.1:" << argv[1] << std::endl;
  server->Wait();
}
