/*
 * Routes each request by its method and content type to one of two handlers owned by the returned
 * closure.
 */
#include "lib/rpcweb/dispatcher.h"

#include "lib/rpcweb/wrapper.h"

namespace rpcweb {

http::Handler NewDispatcher(http::Handler grpc_web, http::Handler grpc) {
  return [grpc_web = std::move(grpc_web), grpc = std::move(grpc)](http::Request& req) {
    return IsGrpcWebRequest(req) ? grpc_web(req) : grpc(req);
  };
}

}  // namespace rpcweb
