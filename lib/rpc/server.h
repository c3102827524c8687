// The gRPC server core: a table of services, each method bound to a unary or
// a server-streaming handler, served as an http::Handler over HTTP/2
// requests.
//
//   rpc::Server server({.unary_interceptors = {logging, recovery}});
//   auto st = server.RegisterService(
//       Version::descriptor()->file()->FindServiceByName("VersionService"),
//       {{"GetVersion", rpc::Unary<GetVersionRequest, Version>(
//            [](rpc::CallContext&, const GetVersionRequest&) -> base::Result<Version> {...})}});
//   http::Handler h = server.Handler();
//
// A server-streaming method answers with a streaming http::Response: the
// headers at once, then one frame per ServerStream::Send as the handler
// sends, and the status in the trailers once the handler returns. The
// handler runs on the call thread the transport runs the body on.
//
// Registration happens before serving, on one thread. Serve may then be called
// from any number of call threads at once; it blocks for the handler's run.
//
// Requests that are not gRPC get a plain-text 400. Calls to an unknown service
// or method, and requests whose message does not decode, are answered without
// running the interceptors. Every gRPC answer carries its status in trailers.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/rpc/call.h"
#include "lib/rpc/wire.h"

namespace rpc {

struct ServerOptions {
  // First is outermost.
  std::vector<UnaryServerInterceptor> unary_interceptors;
  std::vector<StreamServerInterceptor> stream_interceptors;
  size_t max_receive_message_size = kDefaultMaxReceiveMessageSize;
};

// A typed unary handler adapted to the server's message-generic form.
template <class Req, class Resp, class F>
UnaryHandler Unary(F f) {
  return [f = std::move(f)](CallContext& call,
                            const google::protobuf::Message& req) -> base::Result<MessagePtr> {
    base::Result<Resp> resp = f(call, static_cast<const Req&>(req));
    if (!resp) return std::unexpected(resp.error());
    return std::make_unique<Resp>(std::move(*resp));
  };
}

// A typed server-streaming handler adapted to the server's form:
// f(CallContext&, const Req&, ServerStream&) -> base::Status.
template <class Req, class F>
StreamHandler ServerStreaming(F f) {
  return [f = std::move(f)](CallContext& call, const google::protobuf::Message& req,
                            ServerStream& out) -> base::Status {
    return f(call, static_cast<const Req&>(req), out);
  };
}

// The handler of one method: unary or server-streaming, matching the
// method's descriptor.
struct MethodHandler {
  MethodHandler(UnaryHandler h) : unary(std::move(h)) {}    // NOLINT: implicit by design
  MethodHandler(StreamHandler h) : stream(std::move(h)) {}  // NOLINT: implicit by design
  UnaryHandler unary;
  StreamHandler stream;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every method of `service` to its handler, keyed by method name. The
  // request type comes from the method's descriptor, so the generated code of
  // the service's file must be linked. Fails on a service registered twice, a
  // client-streaming method, a method without handler (or a handler without
  // method), or a handler whose kind (unary, server-streaming) is not the
  // method's.
  base::Status RegisterService(const google::protobuf::ServiceDescriptor* service,
                               std::map<std::string, MethodHandler> handlers);

  // Serves one HTTP request.
  http::Response Serve(http::Request& request) const;

  // Serve as an http::Handler; the server must outlive it.
  http::Handler Handler() const;

 private:
  struct Method {
    const google::protobuf::Message* request_prototype;
    UnaryHandler handler;
    StreamHandler stream;  // set for a server-streaming method
  };

  http::Response serveStream(std::string content_type, const Method& method,
                             std::unique_ptr<google::protobuf::Message> request,
                             std::unique_ptr<CallContext> call) const;
  struct Service {
    std::map<std::string, Method, std::less<>> methods;
  };

  ServerOptions options_;
  UnaryServerInterceptor unary_chain_;
  StreamServerInterceptor stream_chain_;
  std::map<std::string, Service, std::less<>> services_;
};

}  // namespace rpc
