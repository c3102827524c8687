// The protocol dispatcher in front of the gRPC server: gRPC-Web requests (POST
// with a content type beginning "application/grpc-web") go to the gRPC-Web
// handler, every other request to the gRPC handler, which refuses what is not
// gRPC over HTTP/2.
//
//   http::Handler h = rpcweb::NewDispatcher(rpcweb::WrapServer(grpc), grpc);
//
// Stateless; runs on the calling thread, from any number of threads at once.
#pragma once

#include "lib/http/handler.h"

namespace rpcweb {

http::Handler NewDispatcher(http::Handler grpc_web, http::Handler grpc);

}  // namespace rpcweb
