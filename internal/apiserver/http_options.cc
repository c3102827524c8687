#include "internal/apiserver/http_options.h"

#include <algorithm>
#include <string>
#include <thread>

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
constexpr std::string_view kProgressUploadFile =
    "/veltora.wukd.v1alpha1.services.FileService/ProgressUploadFile";
constexpr std::string_view kOverloaded = "server busy: too many calls waiting, try again later";

std::size_t SlowLaneThreads() {
  std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores / 2, 2, 16);
}

}  // namespace

http::ServerOptions HTTPServerOptions() {
  http::ServerOptions o;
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
