// The request/response contract between the HTTP transport (HTTP/1.1 and
// HTTP/2 on one listener) and the request handlers layered on it (the gRPC
// server core, the gRPC-Web wrapper, the protocol dispatcher).
//
// A request arrives with its whole body. The handler runs on a call thread,
// never on a network thread, so it may block (platform round trips, hashing a
// file) without delaying any other connection or stream; it returns the
// response. Trailers are sent as HTTP/2 trailers; HTTP/1.1 drops them (the
// gRPC-Web wrapper moves them into the body first).
//
// A response whose body is written over time (a server-streaming call) sets
// `stream`: the transport sends the status, the headers and `body`, then runs
// `stream` on the same call thread; each BodyWriter::Write goes out after the
// bytes before it, and the trailers `stream` returns end the response
// (HTTP/1.1: a chunked body, whose trailers are dropped as above; HTTP/1.0:
// the body runs to the close). A `stream` that throws cuts the body short
// (HTTP/2: RST_STREAM once the bytes written are out; HTTP/1.x: the close).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/http/headers.h"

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

// How a streaming response writes its body. Used only by the thread that runs
// the response's `stream`.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Queues `bytes` to follow what was written before. Blocks while the
  // connection's unsent answer bytes are past its bound. False once the
  // response can no longer be delivered (the client reset the stream or
  // closed the connection, the server stops): nothing more is sent, and
  // `stream` should return.
  virtual bool Write(std::string bytes) = 0;
  // Cancelled once Write would return false, so that a stream waiting for
  // something to write wakes up when its client has gone.
  virtual const base::Context::Ptr& done() const = 0;
};

// Writes the rest of a streaming body; returns the trailers.
using StreamBody = std::function<Headers(BodyWriter&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  Headers trailers;  // ignored when `stream` is set: it returns them
  // Set for a body written over time (above); null for a whole response.
  StreamBody stream;
};

using Handler = std::function<Response(Request&)>;

// A plain-text error response ("text/plain; charset=utf-8", with
// "X-Content-Type-Options: nosniff"), the body being `text` and a line feed.
Response PlainTextError(int status, std::string_view text);

}  // namespace http
