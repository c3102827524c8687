// An answer for calls the server will not run, such as those refused when
// every call thread is busy and the queue is full: every gRPC request gets a
// trailers-only response with the given status (HTTP 200, grpc-status and
// grpc-message), without its message being read or any handler run. A
// request that is not gRPC over HTTP/2 gets a plain-text 503.
//
//   http::Handler busy = rpc::RefusalHandler(base::Code::kResourceExhausted, "server busy");
//   http::Handler web_busy = rpcweb::NewDispatcher(rpcweb::WrapServer(busy), busy);
//
// Stateless and cheap: safe to run on a network thread, from many at once.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace rpc {

http::Handler RefusalHandler(base::Code code, std::string message);

}  // namespace rpc
