// wukctl's connection to the daemon: the unary calls of the daemon's API over
// gRPC-Web (HTTP/1.1) with the project's gRPC-Web client.
//
//   auto daemon = wukctl::DaemonClient::New("tcp://127.0.0.1:8091");
//   if (!daemon) ...;                       // the address does not parse
//   auto v = daemon->GetVersion();
//
// Errors: a daemon that cannot be reached reads "cannot reach wukd at ADDR:
// <reason>"; an error the daemon answered reads as the daemon's message (with
// the code name in front unless the code is Unknown, the code of the
// daemon's own handler errors). Every error the daemon answered keeps its
// code (error().code()), so a caller can tell an older daemon without
// UploadService (kUnimplemented) or an unknown file (kNotFound) apart.
//
// Calls block until the daemon answers (a watch: until it ends). A DaemonClient is immutable: its
// calls may run on several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "veltora/common/version.pb.h"
#include "veltora/wukd/v1alpha1/services/config.pb.h"
#include "veltora/wukd/v1alpha1/services/file.pb.h"
#include "veltora/wukd/v1alpha1/services/upload.pb.h"

namespace wukctl {

// The base URL "http://HOST:PORT" for a daemon address "tcp://HOST:PORT". An
// empty host or a wildcard host (0.0.0.0, [::]) means this machine.
base::Result<std::string> BaseURLForAddress(std::string_view address);

class DaemonClient {
 public:
  // address: tcp://HOST:PORT, the form the daemon's WUKD_ADDRESS takes.
  static base::Result<DaemonClient> New(const std::string& address);

  // Returns once the daemon has checked the digest and started the upload.
  base::Status UploadFile(const veltora::wukd::v1alpha1::services::UploadFileRequest& req) const;
  base::Result<veltora::wukd::v1alpha1::services::ProgressUploadFileResponse> ProgressUploadFile(
      const std::string& file) const;
  base::Result<veltora::wukd::v1alpha1::services::ListConfigsResponse> ListConfigs() const;
  base::Result<veltora::common::Version> GetVersion() const;
  // UploadService: one page of the uploads the daemon knows, newest first
  // (`req` picks the page and the files); every page, one after another;
  // the cancel of one file's upload ("files/" + path).
  base::Result<veltora::wukd::v1alpha1::services::ListUploadsResponse> ListUploads(
      const veltora::wukd::v1alpha1::services::ListUploadsRequest& req = {}) const;
  base::Result<veltora::wukd::v1alpha1::services::ListUploadsResponse> ListAllUploads() const;
  base::Status CancelUpload(const std::string& file) const;
  // UploadService.WatchUploads of `files` ("files/" + path; empty: every
  // upload): each message to on_message, on the calling thread, until the
  // daemon ends the stream (its status is returned), on_message fails, or
  // `cancel` is cancelled (Canceled).
  using OnWatchMessage =
      std::function<base::Status(const veltora::wukd::v1alpha1::services::WatchUploadsResponse&)>;
  base::Status WatchUploads(const std::vector<std::string>& files, const OnWatchMessage& on_message,
                            const base::Context::Ptr& cancel) const;

  const std::string& address() const { return address_; }

 private:
  DaemonClient(std::string address, std::string base_url)
      : address_(std::move(address)), base_url_(std::move(base_url)) {}
  base::Status Call(const std::string& method, const google::protobuf::Message& req,
                    google::protobuf::Message* resp, bool long_call = false) const;

  std::string address_;
  std::string base_url_;
};

}  // namespace wukctl
