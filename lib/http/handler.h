// The request/response contract between the HTTP transport (HTTP/1.1 and
// HTTP/2 on one listener) and the request handlers layered on it (the gRPC
// server core, the gRPC-Web wrapper, the protocol dispatcher).
//
// A request arrives with its whole body. The handler runs on a call thread,
// never on a network thread, so it may block (platform round trips, hashing a
// file) without delaying any other connection or stream; it returns the whole
// response. Trailers are sent as HTTP/2 trailers; HTTP/1.1 drops them (the
// gRPC-Web wrapper moves them into the body first).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/headers.h"

#include "lib/base/context.h"

namespace http {

struct Request {
  std::string method;   // "POST", "GET", "PRI", ...
  std::string path;     // request target, e.g. "/pkg.Service/Method"
  int proto_major = 1;  // 1 for HTTP/1.x, 2 for HTTP/2
  int proto_minor = 1;
  Headers headers;
  // HTTP/2's :authority, when the request carried one (HTTP/1.x: never).
  std::optional<std::string> authority;
  std::string body;
  std::string remote_address;  // "ip:port" of the peer, for logs
  // The serving server's scope, cancelled when that server is destroyed
  // (which waits for its handlers): a handler that may run long watches it
  // to end early. Null outside a server.
  base::Context::Ptr scope;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  Headers trailers;
};

using Handler = std::function<Response(Request&)>;

// A plain-text error response ("text/plain; charset=utf-8", with
// "X-Content-Type-Options: nosniff"), the body being `text` and a line feed.
Response PlainTextError(int status, std::string_view text);

}  // namespace http
