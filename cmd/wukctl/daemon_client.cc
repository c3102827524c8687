#include "cmd/wukctl/daemon_client.h"

#include <chrono>

#include "google/protobuf/empty.pb.h"
#include "lib/base/format.h"
#include "lib/rpcclient/client.h"
#include "veltora/wukd/v1alpha1/services/version.pb.h"

namespace wukctl {

namespace {

namespace svc = veltora::wukd::v1alpha1::services;

// The service paths end in a slash because the methods below append the bare method name, giving
// for example "/veltora.wukd.v1alpha1.services.FileService/UploadFile".
constexpr const char* kFileService = "/veltora.wukd.v1alpha1.services.FileService/";
constexpr const char* kConfigService = "/veltora.wukd.v1alpha1.services.ConfigService/";
constexpr const char* kVersionService = "/veltora.wukd.v1alpha1.services.VersionService/";
constexpr const char* kUploadService = "/veltora.wukd.v1alpha1.services.UploadService/";

// Turns a failed call into wukctl's wording: transport failures name the
// address, the daemon's own answers keep its message.
base::Error describe(const base::Error& err, const std::string& address) {
  auto code = err.code();
  // The text without its leading code name ("unknown: ", "unavailable: ").
  std::string message = err.text();
  if (code) {
    // Only a prefix at position 0 is cut, so the same words later in the message survive.
    // "unavailable: connection refused" becomes "connection refused", which then fits after
    // "cannot reach wukd at ADDRESS: ".
    std::string prefix = rpcclient::ErrorCodeName(*code) + ": ";
    if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
  }
  if (code == base::Code::kUnavailable) {
    return base::Error(
        base::Sprintf("cannot reach wukd at %s: %s (is wukd running?)", address, message));
  }
  if (code == base::Code::kDeadlineExceeded) {
    return base::Error(
        base::Sprintf("cannot reach wukd at %s: no answer in time: %s", address, message));
  }
  // Drops the code name from the text but keeps the code for callers that test it. Other codes
  // fall through with their text unchanged, name included.
  if (code == base::Code::kUnknown) return base::Error::Status(*code, message);
  return err;
}

}  // namespace

base::Result<std::string> BaseURLForAddress(std::string_view address) {
  constexpr std::string_view kScheme = "tcp://";
  if (address.substr(0, kScheme.size()) != kScheme) {
    return base::Fail(base::Sprintf("address %q is not of the form tcp://HOST:PORT", address));
  }
  std::string_view rest = address.substr(kScheme.size());
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own:
  // "[::1]:8091" splits into "[::1]" and "8091".
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Sprintf("address %q is not of the form tcp://HOST:PORT", address));
  }
  std::string host(rest.substr(0, colon));
  std::string_view port = rest.substr(colon + 1);
  // Checks for digits only, not for the range of a port number. The empty test is needed because
  // find_first_not_of finds nothing wrong in an empty string.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(base::Sprintf("address %q has no numeric port", address));
  }
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  // These characters would change how the URL is read: in "a/b" the slash would end the host and
  // start a path, and in "user@host" the first part would become user information.
  if (host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return base::Fail(base::Sprintf("address %q has an invalid host", address));
  }
  return "http://" + host + ":" + std::string(port);
}

base::Result<DaemonClient> DaemonClient::New(const std::string& address) {
  auto base_url = BaseURLForAddress(address);
  if (!base_url) return std::unexpected(base_url.error());
  return DaemonClient(address, *base_url);
}

// The caller owns resp and should read it only on success. Connecting has its own limit of 5
// seconds, separate from the limit for the call as a whole.
base::Status DaemonClient::Call(const std::string& method, const google::protobuf::Message& req,
                                google::protobuf::Message* resp, bool long_call) const {
  rpcclient::Options opts;
  opts.user_agent = "wukctl";
  opts.connect_timeout = std::chrono::seconds(5);
  // UploadFile reads the whole file (up to 5 GiB) and contacts the platform
  // before it answers; the other calls answer at once.
  opts.call_timeout = long_call ? std::chrono::minutes(30) : std::chrono::seconds(30);
  rpcclient::UnaryClient client(base_url_, method, std::move(opts));
  if (auto st = client.Call(req, resp); !st) return std::unexpected(describe(st.error(), address_));
  return {};
}

base::Status DaemonClient::UploadFile(const svc::UploadFileRequest& req) const {
  google::protobuf::Empty resp;
  return Call(std::string(kFileService) + "UploadFile", req, &resp, /*long_call=*/true);
}

base::Result<svc::ProgressUploadFileResponse> DaemonClient::ProgressUploadFile(
    const std::string& file) const {
  svc::ProgressUploadFileRequest req;
  req.set_file(file);
  svc::ProgressUploadFileResponse resp;
  if (auto st = Call(std::string(kFileService) + "ProgressUploadFile", req, &resp); !st) {
    return std::unexpected(st.error());
  }
  return resp;
}

base::Result<svc::ListConfigsResponse> DaemonClient::ListConfigs() const {
  svc::ListConfigsRequest req;
  svc::ListConfigsResponse resp;
  if (auto st = Call(std::string(kConfigService) + "ListConfigs", req, &resp); !st) {
    return std::unexpected(st.error());
  }
  return resp;
}

base::Result<veltora::common::Version> DaemonClient::GetVersion() const {
  svc::GetVersionRequest req;
  veltora::common::Version resp;
  if (auto st = Call(std::string(kVersionService) + "GetVersion", req, &resp); !st) {
    return std::unexpected(st.error());
  }
  return resp;
}

base::Result<svc::ListUploadsResponse> DaemonClient::ListUploads(
    const svc::ListUploadsRequest& req) const {
  svc::ListUploadsResponse resp;
  if (auto st = Call(std::string(kUploadService) + "ListUploads", req, &resp); !st) {
    return std::unexpected(st.error());
  }
  return resp;
}

base::Result<svc::ListUploadsResponse> DaemonClient::ListAllUploads() const {
  svc::ListUploadsRequest req;
  req.set_page_size(1000);
  svc::ListUploadsResponse all;
  // One request object is reused, so the page size stays set while the token moves on. An error on
  // a later page discards the uploads gathered so far, so a caller never takes a partial list for
  // a full one.
  for (;;) {
    auto page = ListUploads(req);
    if (!page) return std::unexpected(page.error());
    // Moves each upload out of the page, which is not used for its uploads again. The order of the
    // pages, and of the uploads within them, is kept.
    for (auto& u : *page->mutable_uploads()) *all.add_uploads() = std::move(u);
    all.set_store_warning(page->store_warning());
    // A daemon that does not page answers everything at once, with no token.
    if (page->next_page_token().empty()) break;
    req.set_page_token(page->next_page_token());
  }
  return all;
}

base::Status DaemonClient::CancelUpload(const std::string& file) const {
  svc::CancelUploadRequest req;
  req.set_file(file);
  google::protobuf::Empty resp;
  return Call(std::string(kUploadService) + "CancelUpload", req, &resp);
}

base::Status DaemonClient::WatchUploads(const std::vector<std::string>& files,
                                        const OnWatchMessage& on_message,
                                        const base::Context::Ptr& cancel) const {
  rpcclient::Options opts;
  opts.user_agent = "wukctl";
  opts.connect_timeout = std::chrono::seconds(5);
  // No call timeout is set here, unlike in Call: a watch lasts as long as the daemon streams, and
  // only the connecting is limited.
  rpcclient::StreamClient client(base_url_, std::string(kUploadService) + "WatchUploads",
                                 std::move(opts));
  svc::WatchUploadsRequest req;
  for (const auto& f : files) req.add_files(f);
  svc::WatchUploadsResponse msg;
  // The callback ignores its argument and hands on msg, the typed object given to the client to
  // fill. It is the same object every time, so on_message must copy whatever it wants to keep
  // after it returns.
  auto st = client.Call(
      req, &msg, [&](const google::protobuf::Message&) { return on_message(msg); }, cancel);
  if (!st) return std::unexpected(describe(st.error(), address_));
  return {};
}

}  // namespace wukctl
