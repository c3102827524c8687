// What a gRPC service handler and an interceptor see of one call: the call
// context (method, deadline, metadata, peer), the handler signature, and the
// interceptor signature with the function that chains interceptors. Every
// method is unary, so there is no streaming form.
//
//   rpc::UnaryServerInterceptor trace = [](rpc::CallContext& call, const Message& req,
//                                          const rpc::UnaryServerInfo& info,
//                                          const rpc::UnaryHandler& next) {
//     return next(call, req);  // runs the rest of the chain, then the handler
//   };
//
// A CallContext belongs to its call and is used by the call's own thread only;
// handlers and interceptors may run on many call threads at a time.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/log/log.h"

namespace rpc {

// Call metadata: lower-case keys; "-bin" values already base64-decoded.
using Metadata = std::multimap<std::string, std::string>;

class CallContext {
 public:
  using Clock = std::chrono::system_clock;

  CallContext(std::string full_method, std::optional<Clock::time_point> deadline, Metadata metadata,
              std::string peer)
      : full_method_(std::move(full_method)),
        deadline_(deadline),
        metadata_(std::move(metadata)),
        peer_(std::move(peer)) {}

  // "/package.Service/Method".
  const std::string& full_method() const { return full_method_; }
  // Set when the client sent grpc-timeout.
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const Metadata& metadata() const { return metadata_; }
  // "ip:port" of the client, for logs.
  const std::string& peer() const { return peer_; }
  // DeadlineExceeded once the deadline has passed, Canceled once the scope
  // is cancelled (the serving server is going away), nothing before.
  std::optional<base::Error> Err() const;
  // The serving server's scope (http::Request::scope), for handlers that may
  // run long; null outside a server.
  const base::Context::Ptr& scope() const { return scope_; }
  void set_scope(base::Context::Ptr scope) { scope_ = std::move(scope); }

  // The call's logger entry, set by the logging interceptor; handlers that log
  // about the call may add to it. Empty when no interceptor set one.
  const std::optional<logging::Entry>& logger() const { return logger_; }
  void set_logger(logging::Entry entry) { logger_ = std::move(entry); }

 private:
  std::string full_method_;
  std::optional<Clock::time_point> deadline_;
  Metadata metadata_;
  std::string peer_;
  std::optional<logging::Entry> logger_;
  base::Context::Ptr scope_;
};

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// A unary method: the decoded request in, the response or an error out. An
// error made with base::Error::Status reaches the client with its code.
using UnaryHandler =
    std::function<base::Result<MessagePtr>(CallContext&, const google::protobuf::Message&)>;

struct UnaryServerInfo {
  std::string full_method;  // "/package.Service/Method"
};

// Runs around the handler; `next` is the rest of the chain and the handler.
using UnaryServerInterceptor =
    std::function<base::Result<MessagePtr>(CallContext&, const google::protobuf::Message&,
                                           const UnaryServerInfo&, const UnaryHandler& next)>;

// One interceptor made of several, the first being the outermost. An empty
// list gives an interceptor that calls the handler directly.
UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> chain);

}  // namespace rpc
