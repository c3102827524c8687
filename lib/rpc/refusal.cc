#include "lib/rpc/refusal.h"

#include "lib/rpc/wire.h"

namespace rpc {

http::Handler RefusalHandler(base::Code code, std::string message) {
  return [code, grpc_message = EncodeGrpcMessage(message),
          text = std::move(message)](http::Request& req) -> http::Response {
    std::string_view content_type = req.headers.Get("content-type").value_or("");
    if (req.proto_major != 2 || req.method != "POST" || !IsGrpcContentType(content_type)) {
      return http::PlainTextError(503, text);
    }
    http::Response resp;
    resp.headers.Add("content-type", std::string(content_type));
    resp.trailers.Add("grpc-status", std::to_string(static_cast<int>(code)));
    resp.trailers.Add("grpc-message", grpc_message);
    return resp;
  };
}

}  // namespace rpc
