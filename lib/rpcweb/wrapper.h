// The gRPC-Web wrapper: serves gRPC-Web requests (binary
// "application/grpc-web*" and base64 "application/grpc-web-text*", over
// HTTP/1.1 or HTTP/2) by rewriting them into gRPC requests for the wrapped
// gRPC handler and turning its answer back into gRPC-Web: the call status
// moves from trailers into a final body frame (flag 0x80, "name: value\r\n"
// lines), and the text form base64-encodes each frame as its own padded chunk.
// A streaming gRPC answer (a server-streaming call) stays streaming: its
// frames pass as the handler writes them, then the trailer frame.
//
// Its CORS layer allows no origin: responses carry "Vary: Origin" and never
// Access-Control-Allow-Origin; "Access-Control-Expose-Headers" names the
// response headers and grpc-status, grpc-message.
//
//   http::Handler web = rpcweb::WrapServer(grpc_handler);
//
// Runs on the calling (call) thread; safe to call from many at once when the
// wrapped handler is.
#pragma once

#include <string_view>

#include "lib/http/handler.h"

namespace rpcweb {

// Whether the request is gRPC-Web: a POST whose content type begins with
// "application/grpc-web" (case-sensitive).
bool IsGrpcWebRequest(const http::Request& req);

// Requests that are not gRPC-Web go to `grpc` unchanged.
http::Handler WrapServer(http::Handler grpc);

// Go's canonical header-name form ("content-type" -> "Content-Type").
std::string CanonicalHeaderName(std::string_view name);

}  // namespace rpcweb
