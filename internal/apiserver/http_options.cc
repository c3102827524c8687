#include "internal/apiserver/http_options.h"

#include <algorithm>
#include <string>
#include <thread>

#include "lib/base/fd_limit.h"
#include "lib/log/log.h"
#include "lib/rpc/refusal.h"
#include "lib/rpcweb/dispatcher.h"
#include "lib/rpcweb/wrapper.h"

namespace wukd::apiserver {
namespace {

constexpr std::string_view kUploadFile = "/veltora.wukd.v1alpha1.services.FileService/UploadFile";
constexpr std::string_view kWatchUploads =
    "/veltora.wukd.v1alpha1.services.UploadService/WatchUploads";
constexpr std::string_view kCancelUpload =
    "/veltora.wukd.v1alpha1.services.UploadService/CancelUpload";
constexpr std::string_view kGetVersion =
    "/veltora.wukd.v1alpha1.services.VersionService/GetVersion";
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

http::ServerOptions HTTPServerOptions(const config::DaemonSettingsRecord& settings) {
  http::ServerOptions o;
  std::size_t reserve =
      kReserveBase + kReservePerUpload * static_cast<std::size_t>(std::max(1, settings.maxUploads));
  o.max_connections =
      base::ConnectionsWithin(base::OpenFileLimit().value_or(kMostConnections + reserve), reserve,
                              kLeastConnections, kMostConnections);
  o.lanes = {{.max_threads = 32, .max_queued = 256},
             {.max_threads = SlowLaneThreads(), .max_queued = 512, .nice = 10},
             {.max_threads = 4, .max_queued = 64},
             {.max_threads = 64, .max_queued = 0}};
  o.lane_of = [](const http::Request& r) {
    std::string_view path = r.path;
    path = path.substr(0, path.find('?'));
    if (path == kUploadFile) return kSlowLane;
    if (path == kCancelUpload) return kCancelLane;
    if (path == kWatchUploads) return kWatchLane;
    return kQuickLane;
  };
  // The version is a constant: answered on the I/O thread. Every other call
  // touches the file system or the store (ProgressUploadFile stats the file
  // and reads the store), which an I/O thread never does.
  o.inline_of = [](const http::Request& r) {
    std::string_view path = r.path;
    path = path.substr(0, path.find('?'));
    return path == kGetVersion;
  };
  http::Handler refuse =
      rpc::RefusalHandler(base::Code::kResourceExhausted, std::string(kOverloaded));
  o.overloaded = rpcweb::NewDispatcher(rpcweb::WrapServer(refuse), refuse);
  o.log = [](std::string_view line) { logging::Warnf("%s", std::string(line)); };
  return o;
}

}  // namespace wukd::apiserver
