#include "internal/apiserver/http_options.h"

#include <algorithm>
#include <string>
#include <thread>

#include "internal/config/wukd/settings.h"
#include "lib/base/fd_limit.h"
#include "lib/log/log.h"
#include "lib/rpc/refusal.h"
#include "lib/rpcweb/dispatcher.h"
#include "lib/rpcweb/wrapper.h"

namespace wukd::apiserver {
namespace {

constexpr std::string_view kUploadFile = "/veltora.wukd.v1alpha1.services.FileService/UploadFile";
constexpr std::string_view kCancelUpload =
    "/veltora.wukd.v1alpha1.services.UploadService/CancelUpload";
constexpr std::string_view kGetVersion =
    "/veltora.wukd.v1alpha1.services.VersionService/GetVersion";
constexpr std::string_view kProgressUploadFile =
    "/veltora.wukd.v1alpha1.services.FileService/ProgressUploadFile";
constexpr std::string_view kOverloaded = "server busy: too many calls waiting, try again later";

// Descriptors kept for everything but the API's connections: what the daemon
// holds from its start (standard streams, log file, store, event loops,
// listener: about 20), the store's compactions, the log's rotation and the
// CA store, and per upload transferring its file, four S3 connections, a
// platform connection and a resolver's pair.
constexpr std::size_t kReserveBase = 48;
constexpr std::size_t kReservePerUpload = 12;
constexpr std::size_t kMostConnections = 1024;
constexpr std::size_t kLeastConnections = 8;

std::size_t SlowLaneThreads() {
  std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 2, 16);
}

}  // namespace

http::ServerOptions HTTPServerOptions() {
  http::ServerOptions o;
  std::size_t reserve =
      kReserveBase + kReservePerUpload *
                         static_cast<std::size_t>(std::max(1, config::DaemonSettings().maxUploads));
  o.max_connections =
      base::ConnectionsWithin(base::OpenFileLimit().value_or(kMostConnections + reserve), reserve,
                              kLeastConnections, kMostConnections);
  o.lanes = {{.max_threads = 32, .max_queued = 256},
             {.max_threads = SlowLaneThreads(), .max_queued = 512, .nice = 10},
             {.max_threads = 4, .max_queued = 64}};
  o.lane_of = [](const http::Request& r) {
    std::string_view path = r.path;
    path = path.substr(0, path.find('?'));
    if (path == kUploadFile) return kSlowLane;
    if (path == kCancelUpload) return kCancelLane;
    return kQuickLane;
  };
  // The polls: a version, or a file's stat and its progress and state from
  // memory and the store, never waiting on an upload.
  o.inline_of = [](const http::Request& r) {
    std::string_view path = r.path;
    path = path.substr(0, path.find('?'));
    return path == kGetVersion || path == kProgressUploadFile;
  };
  http::Handler refuse =
      rpc::RefusalHandler(base::Code::kResourceExhausted, std::string(kOverloaded));
  o.overloaded = rpcweb::NewDispatcher(rpcweb::WrapServer(refuse), refuse);
  o.log = [](std::string_view line) { logging::Warnf("%s", std::string(line)); };
  return o;
}

}  // namespace wukd::apiserver
