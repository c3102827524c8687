#include "internal/apiserver/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/apiserver/grpcsvc/config.h"
#include "internal/apiserver/grpcsvc/file.h"
#include "internal/apiserver/grpcsvc/upload.h"
#include "internal/apiserver/grpcsvc/version.h"
#include "internal/apiserver/http_options.h"
#include "internal/apiserver/local_only.h"
#include "internal/apiserver/net.h"
#include "internal/apiserver/statuspage/status_page.h"
#include "internal/config/wukd/config.h"
#include "lib/base/format.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/rpc/logging_interceptor.h"
#include "lib/rpc/recovery_interceptor.h"
#include "lib/rpcweb/dispatcher.h"
#include "lib/rpcweb/wrapper.h"

namespace wukd::apiserver {
namespace {

namespace services = veltora::wukd::v1alpha1::services;

base::Error recoveryHandler(const rpc::Panic& p) {
  return base::Error::Status(base::Code::kUnknown,
                             base::Sprintf("panic triggered: %v\n%s", p.value, p.stack));
}

// A group of tasks whose Wait returns the first error any of them returned;
// a failing task does not stop the others.
class TaskGroup {
 public:
  template <class F>
  void Go(F f) {
    threads_.emplace_back([this, f = std::move(f)]() mutable {
      base::Status st = f();
      if (!st) {
        std::lock_guard lock(mu_);
        if (!first_) first_ = st.error();
      }
    });
  }
  base::Status Wait() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (first_) return base::Fail(*first_);
    return {};
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::optional<base::Error> first_;  // guarded by mu_
};

// The fatal line of the serving task on standard error, in the gRPC
// library's own log layout ("2024/05/01 10:00:00 FATAL: ..."), then exit 1.
[[noreturn]] void fatalServing(const base::Error& err) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line =
      base::Sprintf("%s FATAL: failed starting http server: %v\n", std::string(stamp), err);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// The host as the listener takes it: "[::1]" -> "::1".
std::string listenHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Waits for SIGINT, SIGTERM or SIGHUP (blocked in every thread, taken here
// through a signalfd) or the end of ctx; a signal cancels ctx.
void waitForShutdown(const base::Context::Ptr& ctx, const base::Context::CancelFunc& cancel,
                     int wake_fd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig_fd = signalfd(-1, &set, SFD_CLOEXEC);
  while (!ctx->Done()) {
    struct pollfd fds[2] = {{wake_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int n = poll(fds, sig_fd >= 0 ? 2 : 1, sig_fd >= 0 ? -1 : 100);
    if (n > 0 && sig_fd >= 0 && (fds[1].revents & POLLIN)) {
      struct signalfd_siginfo info;
      if (read(sig_fd, &info, sizeof info) == sizeof info) {
        cancel();
        break;
      }
    }
  }
  if (sig_fd >= 0) close(sig_fd);
}

}  // namespace

base::Result<std::shared_ptr<rpc::Server>> APIServer::newGRPCServer(
    std::shared_ptr<grpcsvc::FileSrv> file) {
  rpc::ServerOptions opts;
  opts.unary_interceptors = {rpc::UnaryLoggingInterceptor(logging::StandardLogger()),
                             rpc::UnaryRecoveryInterceptor(recoveryHandler)};
  opts.stream_interceptors = {rpc::StreamLoggingInterceptor(logging::StandardLogger()),
                              rpc::StreamRecoveryInterceptor(recoveryHandler)};
  auto server = std::make_shared<rpc::Server>(std::move(opts));

  auto st = server->RegisterService(
      services::UploadFileRequest::descriptor()->file()->FindServiceByName("FileService"),
      {{"UploadFile", rpc::Unary<services::UploadFileRequest, google::protobuf::Empty>(
                          [file](rpc::CallContext& c, const services::UploadFileRequest& r) {
                            return file->UploadFile(c, r);
                          })},
       {"ProgressUploadFile",
        rpc::Unary<services::ProgressUploadFileRequest, services::ProgressUploadFileResponse>(
            [file](rpc::CallContext& c, const services::ProgressUploadFileRequest& r) {
              return file->ProgressUploadFile(c, r);
            })}});
  if (!st) return base::Fail(st.error());

  st = server->RegisterService(
      services::ListConfigsRequest::descriptor()->file()->FindServiceByName("ConfigService"),
      {{"ListConfigs", rpc::Unary<services::ListConfigsRequest, services::ListConfigsResponse>(
                           [srv = grpcsvc::configSrv()](rpc::CallContext& c,
                                                        const services::ListConfigsRequest& r) {
                             return srv.ListConfigs(c, r);
                           })}});
  if (!st) return base::Fail(st.error());

  st = server->RegisterService(
      services::GetVersionRequest::descriptor()->file()->FindServiceByName("VersionService"),
      {{"GetVersion", rpc::Unary<services::GetVersionRequest, veltora::common::Version>(
                          [srv = grpcsvc::versionSrv()](rpc::CallContext& c,
                                                        const services::GetVersionRequest& r) {
                            return srv.GetVersion(c, r);
                          })}});
  if (!st) return base::Fail(st.error());

  auto uploads = std::make_shared<grpcsvc::UploadSrv>(file->UploadManager, file->Destinations());
  st = server->RegisterService(
      services::ListUploadsRequest::descriptor()->file()->FindServiceByName("UploadService"),
      {{"ListUploads", rpc::Unary<services::ListUploadsRequest, services::ListUploadsResponse>(
                           [uploads](rpc::CallContext& c, const services::ListUploadsRequest& r) {
                             return uploads->ListUploads(c, r);
                           })},
       {"WatchUploads",
        rpc::ServerStreaming<services::WatchUploadsRequest>(
            [uploads](rpc::CallContext& c, const services::WatchUploadsRequest& r,
                      rpc::ServerStream& out) { return uploads->WatchUploads(c, r, out); })},
       {"CancelUpload", rpc::Unary<services::CancelUploadRequest, google::protobuf::Empty>(
                            [uploads](rpc::CallContext& c, const services::CancelUploadRequest& r) {
                              return uploads->CancelUpload(c, r);
                            })}});
  if (!st) return base::Fail(st.error());
  return server;
}

base::Result<http::Handler> APIServer::NewHandler() const {
  return newHandler(grpcsvc::NewFileServer(settings_, store_, progress_));
}

base::Result<http::Handler> APIServer::newHandler(std::shared_ptr<grpcsvc::FileSrv> file) {
  auto grpc = newGRPCServer(std::move(file));
  if (!grpc) return base::Fail(grpc.error());
  // The handlers keep the gRPC server alive as long as any copy of them.
  http::Handler grpc_handler = [server = *grpc](http::Request& req) { return server->Serve(req); };
  // GET / over HTTP/1.1 is the status page; everything else is gRPC's.
  return WithStatusPage(rpcweb::NewDispatcher(rpcweb::WrapServer(grpc_handler), grpc_handler));
}

base::Status APIServer::Run(base::Context::Ptr parent) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  struct CancelOnReturn {
    base::Context::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancel_on_return{cancel};

  const std::string address = config::DaemonConf().Bootstrap.address();
  auto parsed = ParseTCPName(address);
  if (!parsed) logging::WithField("addr", address).Fatalf("Listen failed: %v", parsed.error());
  const auto [host, port] = *parsed;

  std::shared_ptr<grpcsvc::FileSrv> file = grpcsvc::NewFileServer(settings_, store_, progress_);
  auto handler = newHandler(file);
  if (!handler) return base::Fail(handler.error().Wrap("failed to create grpc server"));
  // Before the first call: a client's upload of a path being resumed is
  // refused as already running, not run twice.
  file->ResumeUploads();

  // Only this machine's clients are served: foreign Host and Origin values
  // and loopback peers of other accounts are refused before any handler.
  http::ServerOptions options = HTTPServerOptions(settings_);
  options.admission = NewLocalOnlyAdmission(host, settings_.allowedHosts);
  http::Server server(nullptr, std::move(options));
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ctx->OnCancel([wake_fd] {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  });

  TaskGroup group;
  group.Go([&server, &handler, host = host, port = port]() -> base::Status {
    logging::Infof("gRPC server is starting on port %s", port);
    server.SetHandler(std::move(*handler));
    // Listens on the configured host only: a loopback address keeps the API
    // off the network.
    auto st = server.ListenAndServe(listenHost(host), port);
    if (!st) fatalServing(st.error());
    return {};
  });
  group.Go([&server, &file, ctx = ctx, cancel = cancel, wake_fd]() -> base::Status {
    waitForShutdown(ctx, cancel, wake_fd);
    logging::Infof("gRPC server is shutting down");
    // The watches end first: their streams close with their status instead
    // of keeping their connections busy.
    size_t watches = file->UploadManager->CloseWatches();
    auto st = server.Shutdown();
    // A watch's HTTP/1 connection is idle once its last bytes went out, a
    // moment after its end (and after the status page's one quick list on
    // seeing it end): look again for up to a second, within the stop's two,
    // before calling it busy.
    for (int i = 0; !st && watches > 0 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      st = server.Shutdown();
    }
    if (!st) {
      logging::Errorf("gRPC server shutdown failed: %v", st.error());
      return base::Fail(st.error().Wrap("failed to close listener"));
    }
    logging::Infof("gRPC server shutdown gracefully");
    return {};
  });
  base::Status result = group.Wait();
  cancel();
  if (wake_fd >= 0) close(wake_fd);
  // No call reaches the uploads any more: cut them off and wait for them.
  // Their records stay, and the next start continues them.
  logging::Infof("Stopping uploads");
  file->UploadManager->Shutdown();
  logging::Infof("Uploads stopped");
  return result;
}

}  // namespace wukd::apiserver
