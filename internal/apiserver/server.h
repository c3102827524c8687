// The daemon's API server and main loop: serves the four services as native
// gRPC and gRPC-Web, and the status page at GET /, on the configured TCP
// address until SIGINT, SIGTERM or the end of the caller's context, then
// shuts the HTTP server down and stops the uploads (cancelled and joined; the
// next start continues them). Before it serves, the uploads an earlier run
// left unfinished are resumed.
//
//   auto st = wukd::apiserver::APIServer(state.settings, state.store, state.progress)
//                 .Run(ctx);  // blocks
//
// The server is given the daemon settings start-up read (allowed host names,
// cap on uploads and their rate, record retention); it reads no settings of
// its own. It is also given the upload-state store and the upload progress
// queue and table start-up made, and hands them to its upload manager; an
// unopened store is used as such (states kept in memory). It keeps both as
// long as it lives; the caller closes the store once Run has returned.
//
// Run is called once, from the main thread, after start-up (configuration,
// logging, store). SIGINT and SIGTERM must be blocked in every thread (main
// blocks them first thing); Run takes them. An unusable listen address, or a
// listener that cannot be bound or fails, ends the process with status 1.
#pragma once

#include <memory>
#include <utility>

#include "internal/config/wukd/settings.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/rpc/server.h"
#include "pkg/manager/progress.h"
#include "pkg/storage/leveldb.h"

namespace wukd::grpcsvc {
class FileSrv;
}

namespace wukd::apiserver {

class APIServer {
 public:
  APIServer(config::DaemonSettingsRecord settings, std::shared_ptr<storage::DB> store,
            std::shared_ptr<manager::UploadProgress> progress)
      : settings_(std::move(settings)), store_(std::move(store)), progress_(std::move(progress)) {}

  // Returns nothing after a clean shutdown, "failed to close listener: ..."
  // when HTTP/1 work remained at shutdown, "failed to create grpc server: ..."
  // when the services could not be registered.
  base::Status Run(base::Context::Ptr ctx);

  // The handler stack Run serves (status page, dispatcher, gRPC-Web wrapper,
  // gRPC server with its interceptors), for serving it elsewhere, as tests do.
  base::Result<http::Handler> NewHandler() const;

 private:
  static base::Result<http::Handler> newHandler(std::shared_ptr<grpcsvc::FileSrv> file);
  // The gRPC server with its interceptor chain and the file, configuration,
  // version and upload services, registered in that order.
  static base::Result<std::shared_ptr<rpc::Server>> newGRPCServer(
      std::shared_ptr<grpcsvc::FileSrv> file);

  config::DaemonSettingsRecord settings_;
  std::shared_ptr<storage::DB> store_;
  std::shared_ptr<manager::UploadProgress> progress_;
};

}  // namespace wukd::apiserver
