// What a gRPC service handler and an interceptor see of one call: the call
// context (method, deadline, metadata, peer), the handler signatures of unary
// and server-streaming methods, and the interceptor signatures with the
// functions that chain interceptors.
//
//   rpc::UnaryServerInterceptor trace = [](rpc::CallContext& call, const Message& req,
//                                          const rpc::UnaryServerInfo& info,
//                                          const rpc::UnaryHandler& next) {
//     return next(call, req);  // runs the rest of the chain, then the handler
//   };
//   rpc::StreamHandler count = [](rpc::CallContext&, const Message& req,
//                                 rpc::ServerStream& out) -> base::Status {
//     for (...) if (!out.Send(reply)) return base::Fail(base::Error::Canceled());
//     return {};  // the status ends the stream
//   };
//
// A CallContext and a ServerStream belong to their call and are used by the
// call's own thread only; handlers and interceptors may run on many call
// threads at a time.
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

// Where a server-streaming handler sends its messages.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Sends one message after those sent before; blocks while the client is
  // behind by more than the transport buffers. False once the client can no
  // longer be reached (it went away, the server stops): the handler should
  // return.
  virtual bool Send(const google::protobuf::Message& message) = 0;
  // Cancelled once Send would return false, so that a handler waiting for
  // something to send wakes up when its client has gone.
  virtual const base::Context::Ptr& done() const = 0;
};

// A server-streaming method: the decoded request in, messages out through
// the stream; the returned status ends the call (as a unary handler's error
// does; success is OK).
using StreamHandler =
    std::function<base::Status(CallContext&, const google::protobuf::Message&, ServerStream&)>;

struct StreamServerInfo {
  std::string full_method;  // "/package.Service/Method"
  bool is_client_stream = false;
  bool is_server_stream = true;
};

// Runs around a streaming handler; `next` is the rest of the chain and the
// handler. An interceptor may wrap the stream it passes on.
using StreamServerInterceptor =
    std::function<base::Status(CallContext&, const google::protobuf::Message&, ServerStream&,
                               const StreamServerInfo&, const StreamHandler& next)>;

// As ChainUnaryInterceptors, for streaming calls.
StreamServerInterceptor ChainStreamInterceptors(std::vector<StreamServerInterceptor> chain);

}  // namespace rpc
