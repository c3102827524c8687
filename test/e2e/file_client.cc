// A small native gRPC client (grpc++) of the daemon's FileService and
// UploadService, for the end-to-end tests and the benchmark. Each command
// prints one JSON object on standard output and exits 0 when the call went
// out (whatever its status), 2 on bad usage.
//
//   e2e_file_client ADDR upload NAME SHA256 STORAGE_URI FILENAME RECORD
//       -> {"code":0,"message":""}
//   e2e_file_client ADDR progress FILE [DEADLINE_MS]
//       -> {"code":0,"message":"","percentage":12.5,"state":"UPLOAD_STATE_TRANSMITTING"}
//   e2e_file_client ADDR latency FILE COUNT
//       -> {"errors":0,"micros":[...]}   COUNT sequential ProgressUploadFile calls
//                                        on one channel, each call's latency
//   e2e_file_client ADDR list
//       -> {"code":0,"message":"","response":{"uploads":[{"path":...},...]}}
//          the response in protobuf's JSON mapping (field names as in the
//          schema, every field present)
//   e2e_file_client ADDR cancel NAME
//       -> {"code":5,"message":"No upload of file: ..."}
//   e2e_file_client ADDR watch SLOW_MS DEADLINE_MS [NAME...]
//       -> {"ms":12,"msg":{"upload":{...},"removed":false,"synced":false,...}}
//          one line per message as it arrives (SLOW_MS: a pause before each
//          read; DEADLINE_MS 0: none), then {"code":0,"message":"","ms":...}
//          once the stream ended
//
// ADDR is host:port; the channel speaks HTTP/2 with prior knowledge.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "veltora/wukd/v1alpha1/services/file.grpc.pb.h"
#include "veltora/wukd/v1alpha1/services/upload.grpc.pb.h"

namespace {

namespace services = veltora::wukd::v1alpha1::services;
namespace enums = veltora::wukd::v1alpha1::enums;

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string StatusJson(const grpc::Status& st) {
  return "\"code\":" + std::to_string(static_cast<int>(st.error_code())) +
         ",\"message\":" + JsonString(st.error_message());
}

int Usage() {
  std::cerr << "usage: e2e_file_client ADDR upload NAME SHA256 STORAGE_URI FILENAME RECORD\n"
               "       e2e_file_client ADDR progress FILE [DEADLINE_MS]\n"
               "       e2e_file_client ADDR latency FILE COUNT\n"
               "       e2e_file_client ADDR list\n"
               "       e2e_file_client ADDR cancel NAME\n"
               "       e2e_file_client ADDR watch SLOW_MS DEADLINE_MS [NAME...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string addr = argv[1];
  const std::string cmd = argv[2];
  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  auto stub = services::FileService::NewStub(channel);

  if (cmd == "upload" && argc == 8) {
    services::UploadFileRequest req;
    req.set_name(argv[3]);
    req.set_sha256(argv[4]);
    req.set_storage_uri(argv[5]);
    req.set_filename(argv[6]);
    req.set_record(argv[7]);
    grpc::ClientContext ctx;
    // UploadFile waits for the platform and a full read of the file.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    google::protobuf::Empty resp;
    grpc::Status st = stub->UploadFile(&ctx, req, &resp);
    std::cout << "{" << StatusJson(st) << "}\n";
    return 0;
  }
  if (cmd == "progress" && (argc == 4 || argc == 5)) {
    long deadline_ms = argc == 5 ? std::atol(argv[4]) : 30000;
    services::ProgressUploadFileRequest req;
    req.set_file(argv[3]);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
    services::ProgressUploadFileResponse resp;
    grpc::Status st = stub->ProgressUploadFile(&ctx, req, &resp);
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.17g", resp.progress_percentage());
    std::cout << "{" << StatusJson(st) << ",\"percentage\":" << pct << ",\"state\":"
              << JsonString(enums::UploadStateEnum::UploadState_Name(resp.upload_state())) << "}\n";
    return 0;
  }
  if (cmd == "latency" && argc == 5) {
    long count = std::atol(argv[4]);
    services::ProgressUploadFileRequest req;
    req.set_file(argv[3]);
    std::vector<long> micros;
    micros.reserve(count);
    long errors = 0;
    for (long i = 0; i < count; ++i) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      services::ProgressUploadFileResponse resp;
      auto t0 = std::chrono::steady_clock::now();
      grpc::Status st = stub->ProgressUploadFile(&ctx, req, &resp);
      auto t1 = std::chrono::steady_clock::now();
      if (!st.ok()) ++errors;
      micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    }
    std::cout << "{\"errors\":" << errors << ",\"micros\":[";
    for (size_t i = 0; i < micros.size(); ++i) std::cout << (i ? "," : "") << micros[i];
    std::cout << "]}\n";
    return 0;
  }
  if (cmd == "list" && argc == 3) {
    auto uploads = services::UploadService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    services::ListUploadsResponse resp;
    grpc::Status st = uploads->ListUploads(&ctx, services::ListUploadsRequest(), &resp);
    google::protobuf::util::JsonPrintOptions opts;
    opts.always_print_primitive_fields = true;
    opts.preserve_proto_field_names = true;
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(resp, &json, opts).ok()) json = "null";
    std::cout << "{" << StatusJson(st) << ",\"response\":" << json << "}\n";
    return 0;
  }
  if (cmd == "cancel" && argc == 4) {
    auto uploads = services::UploadService::NewStub(channel);
    services::CancelUploadRequest req;
    req.set_file(argv[3]);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    google::protobuf::Empty resp;
    grpc::Status st = uploads->CancelUpload(&ctx, req, &resp);
    std::cout << "{" << StatusJson(st) << "}\n";
    return 0;
  }
  if (cmd == "watch" && argc >= 5) {
    long slow_ms = std::atol(argv[3]);
    long deadline_ms = std::atol(argv[4]);
    auto uploads = services::UploadService::NewStub(channel);
    services::WatchUploadsRequest req;
    for (int i = 5; i < argc; ++i) req.add_files(argv[i]);
    grpc::ClientContext ctx;
    if (deadline_ms > 0) {
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
    }
    auto start = std::chrono::steady_clock::now();
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    };
    google::protobuf::util::JsonPrintOptions opts;
    opts.always_print_primitive_fields = true;
    opts.preserve_proto_field_names = true;
    auto reader = uploads->WatchUploads(&ctx, req);
    services::WatchUploadsResponse msg;
    for (;;) {
      if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
      if (!reader->Read(&msg)) break;
      std::string json;
      if (!google::protobuf::util::MessageToJsonString(msg, &json, opts).ok()) json = "null";
      std::cout << "{\"ms\":" << ms() << ",\"msg\":" << json << "}" << std::endl;
    }
    grpc::Status st = reader->Finish();
    std::cout << "{" << StatusJson(st) << ",\"ms\":" << ms() << "}" << std::endl;
    return 0;
  }
  return Usage();
}
