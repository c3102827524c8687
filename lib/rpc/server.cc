#include "lib/rpc/server.h"

#include <google/protobuf/message.h>

#include <exception>
#include <utility>

#include "lib/base/format.h"

namespace rpc {
namespace {

using google::protobuf::Message;

// The longest deadline kept; longer time-outs (grpc-timeout allows 8 digits of
// hours) would overflow the clock's range.
constexpr std::chrono::hours kMaxTimeout(24 * 365 * 100);

http::Headers StatusTrailers(const CallStatus& status) {
  http::Headers trailers;
  trailers.Add("grpc-status", std::to_string(static_cast<int>(status.code)));
  if (!status.message.empty()) trailers.Add("grpc-message", EncodeGrpcMessage(status.message));
  return trailers;
}

// A ServerStream over the response body: one frame per message.
class FrameStream : public ServerStream {
 public:
  explicit FrameStream(http::BodyWriter& out) : out_(out) {}
  bool Send(const Message& message) override {
    std::string payload;
    if (!message.SerializeToString(&payload)) return false;
    return out_.Write(EncodeFrame(0, payload));
  }
  const base::Context::Ptr& done() const override { return out_.done(); }

 private:
  http::BodyWriter& out_;
};

http::Response StatusResponse(std::string_view content_type, const CallStatus& status,
                              std::string body) {
  http::Response resp;
  resp.status = 200;
  resp.headers.Add("content-type", std::string(content_type));
  resp.body = std::move(body);
  resp.trailers = StatusTrailers(status);
  return resp;
}

http::Response ErrorResponse(std::string_view content_type, base::Code code, std::string message) {
  return StatusResponse(content_type, CallStatus{code, std::move(message)}, "");
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      unary_chain_(ChainUnaryInterceptors(options_.unary_interceptors)),
      stream_chain_(ChainStreamInterceptors(options_.stream_interceptors)) {}

base::Status Server::RegisterService(const google::protobuf::ServiceDescriptor* service,
                                     std::map<std::string, MethodHandler> handlers) {
  if (service == nullptr) return base::Fail("grpc: register service: no service descriptor");
  const std::string& name = service->full_name();
  if (services_.contains(name)) {
    return base::Fail(base::Errorf(
        "grpc: Server.RegisterService found duplicate service registration for %q", name));
  }
  Service entry;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (m->client_streaming()) {
      return base::Fail(
          base::Errorf("grpc: client-streaming method %q is not supported", m->full_name()));
    }
    auto h = handlers.find(m->name());
    if (h == handlers.end() || (!h->second.unary && !h->second.stream)) {
      return base::Fail(base::Errorf("grpc: no handler for method %q", m->full_name()));
    }
    if (m->server_streaming() != static_cast<bool>(h->second.stream)) {
      return base::Fail(base::Errorf(m->server_streaming()
                                         ? "grpc: unary handler for streaming method %q"
                                         : "grpc: streaming handler for unary method %q",
                                     m->full_name()));
    }
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type());
    if (prototype == nullptr) {
      return base::Fail(
          base::Errorf("grpc: no generated type for %q", m->input_type()->full_name()));
    }
    entry.methods.emplace(
        m->name(), Method{prototype, std::move(h->second.unary), std::move(h->second.stream)});
    handlers.erase(h);
  }
  if (!handlers.empty()) {
    return base::Fail(base::Errorf("grpc: handler for unknown method %q of service %q",
                                   handlers.begin()->first, name));
  }
  services_.emplace(name, std::move(entry));
  return {};
}

http::Handler Server::Handler() const {
  return [this](http::Request& req) { return Serve(req); };
}

http::Response Server::Serve(http::Request& req) const {
  if (req.proto_major != 2) return http::PlainTextError(400, "gRPC requires HTTP/2");
  if (req.method != "POST") {
    return http::PlainTextError(400, base::Sprintf("invalid gRPC request method %q", req.method));
  }
  std::string content_type(req.headers.Get("content-type").value_or(""));
  if (!IsGrpcContentType(content_type)) {
    return http::PlainTextError(
        400, base::Sprintf("invalid gRPC request content-type %q", content_type));
  }
  std::optional<CallContext::Clock::time_point> deadline;
  if (auto v = req.headers.Get("grpc-timeout"); v && !v->empty()) {
    auto timeout = ParseTimeout(*v);
    if (!timeout) {
      return http::PlainTextError(400, base::Sprintf("malformed time-out: %v", timeout.error()));
    }
    auto capped = std::min<std::chrono::nanoseconds>(*timeout, kMaxTimeout);
    deadline = CallContext::Clock::now() +
               std::chrono::duration_cast<CallContext::Clock::duration>(capped);
  }
  auto metadata = MetadataFromHeaders(req.headers);
  if (!metadata) return http::PlainTextError(400, metadata.error().text());

  // "/package.Service/Method", without a query.
  std::string_view path = req.path;
  path = path.substr(0, path.find('?'));
  std::string full_method(path);
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ErrorResponse(content_type, base::Code::kUnimplemented,
                         base::Sprintf("malformed method name: %q", full_method));
  }
  std::string_view service_name = path.substr(0, slash);
  std::string_view method_name = path.substr(slash + 1);
  auto service = services_.find(service_name);
  if (service == services_.end()) {
    return ErrorResponse(content_type, base::Code::kUnimplemented,
                         base::Sprintf("unknown service %v", service_name));
  }
  auto method = service->second.methods.find(method_name);
  if (method == service->second.methods.end()) {
    return ErrorResponse(
        content_type, base::Code::kUnimplemented,
        base::Sprintf("unknown method %v for service %v", method_name, service_name));
  }

  std::string encoding(req.headers.Get("grpc-encoding").value_or(""));
  if (!encoding.empty() && encoding != "identity") {
    return ErrorResponse(
        content_type, base::Code::kUnimplemented,
        base::Sprintf("grpc: Decompressor is not installed for grpc-encoding %q", encoding));
  }
  auto frame = ReadFirstFrame(req.body, options_.max_receive_message_size);
  if (!frame) {
    CallStatus st = StatusFromError(frame.error());
    return ErrorResponse(content_type, st.code, st.message);
  }
  if (frame->flags == 1) {
    return ErrorResponse(content_type, base::Code::kInternal,
                         "grpc: compressed flag set with identity or empty encoding");
  }
  if (frame->flags != 0) {
    return ErrorResponse(
        content_type, base::Code::kInternal,
        base::Sprintf("grpc: received unexpected payload format %d", frame->flags));
  }
  std::unique_ptr<Message> request(method->second.request_prototype->New());
  if (!request->ParseFromArray(frame->message.data(), static_cast<int>(frame->message.size()))) {
    return ErrorResponse(
        content_type, base::Code::kInternal,
        "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
  }

  if (method->second.stream) {
    auto call = std::make_unique<CallContext>(full_method, deadline, std::move(*metadata),
                                              req.remote_address);
    call->set_scope(req.scope);
    return serveStream(content_type, method->second, std::move(request), std::move(call));
  }
  CallContext call(full_method, deadline, std::move(*metadata), req.remote_address);
  call.set_scope(req.scope);
  UnaryServerInfo info{full_method};
  base::Result<MessagePtr> result = base::Fail("grpc: handler did not run");
  try {
    result = unary_chain_(call, *request, info, method->second.handler);
  } catch (const std::exception& e) {
    // Reached only without a recovery interceptor in the chain.
    result = base::Fail(base::Error::Status(
        base::Code::kInternal, base::Sprintf("grpc: handler raised an exception: %v", e.what())));
  } catch (...) {
    result =
        base::Fail(base::Error::Status(base::Code::kInternal, "grpc: handler raised an exception"));
  }
  if (!result) return StatusResponse(content_type, StatusFromError(result.error()), "");
  if (*result == nullptr) {
    return ErrorResponse(content_type, base::Code::kInternal, "grpc: handler returned no message");
  }
  std::string payload;
  if (!(*result)->SerializeToString(&payload)) {
    return ErrorResponse(content_type, base::Code::kInternal,
                         "grpc: error while marshaling: message too large or incomplete");
  }
  return StatusResponse(content_type, CallStatus{}, EncodeFrame(0, payload));
}

http::Response Server::serveStream(std::string content_type, const Method& method,
                                   std::unique_ptr<Message> request,
                                   std::unique_ptr<CallContext> call) const {
  http::Response resp;
  resp.status = 200;
  resp.headers.Add("content-type", content_type);
  // std::function wants a copyable callable: the call's state is shared.
  std::shared_ptr<const Message> req(std::move(request));
  std::shared_ptr<CallContext> ctx(std::move(call));
  resp.stream = [this, &method, req, ctx](http::BodyWriter& body) -> http::Headers {
    FrameStream out(body);
    StreamServerInfo info{ctx->full_method()};
    base::Status st = base::Fail("grpc: handler did not run");
    try {
      st = stream_chain_(*ctx, *req, out, info, method.stream);
    } catch (const std::exception& e) {
      // Reached only without a recovery interceptor in the chain.
      st = base::Fail(base::Error::Status(
          base::Code::kInternal, base::Sprintf("grpc: handler raised an exception: %v", e.what())));
    } catch (...) {
      st = base::Fail(
          base::Error::Status(base::Code::kInternal, "grpc: handler raised an exception"));
    }
    return StatusTrailers(st ? CallStatus{} : StatusFromError(st.error()));
  };
  return resp;
}

}  // namespace rpc
