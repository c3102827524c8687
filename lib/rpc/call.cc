/*
 * Folds a list of interceptors into a single one and tells when a call should stop. The composed
 * interceptor steps through the list by index: an element gets a `next` that starts the following
 * index, and one past the last runs the handler. Unary and streaming calls share this scheme.
 */
#include "lib/rpc/call.h"

#include <utility>

namespace rpc {

std::optional<base::Error> CallContext::Err() const {
  // Tested before the scope, so a call both late and cancelled reports DeadlineExceeded. The exact
  // deadline instant already counts as passed.
  if (deadline_ && Clock::now() >= *deadline_) return base::Error::DeadlineExceeded();
  if (scope_) return scope_->Err();
  return std::nullopt;
}

namespace {

// Calls chain[i] with a `next` that runs chain[i+1..] and then the handler.
base::Result<MessagePtr> RunUnary(const std::vector<UnaryServerInterceptor>& chain, size_t i,
                                  CallContext& call, const google::protobuf::Message& req,
                                  const UnaryServerInfo& info, const UnaryHandler& handler) {
  if (i == chain.size()) return handler(call, req);
  // Holds references into the caller's frame, so an interceptor must not keep `next` beyond its
  // own return.
  UnaryHandler next = [&chain, i, &info, &handler](CallContext& c,
                                                   const google::protobuf::Message& r) {
    return RunUnary(chain, i + 1, c, r, info, handler);
  };
  return chain[i](call, req, info, next);
}

base::Status RunStream(const std::vector<StreamServerInterceptor>& chain, size_t i,
                       CallContext& call, const google::protobuf::Message& req, ServerStream& out,
                       const StreamServerInfo& info, const StreamHandler& handler) {
  if (i == chain.size()) return handler(call, req, out);
  StreamHandler next = [&chain, i, &info, &handler](
                           CallContext& c, const google::protobuf::Message& r, ServerStream& o) {
    // Passes on the interceptor's `o`, not the outer `out`, so a wrapped stream reaches everything
    // further in.
    return RunStream(chain, i + 1, c, r, o, info, handler);
  };
  return chain[i](call, req, out, info, next);
}

}  // namespace

StreamServerInterceptor ChainStreamInterceptors(std::vector<StreamServerInterceptor> chain) {
  // The closure owns the vector because RunStream and its continuations only refer to it.
  return [chain = std::move(chain)](CallContext& call, const google::protobuf::Message& req,
                                    ServerStream& out, const StreamServerInfo& info,
                                    const StreamHandler& handler) {
    return RunStream(chain, 0, call, req, out, info, handler);
  };
}

UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> chain) {
  return [chain = std::move(chain)](CallContext& call, const google::protobuf::Message& req,
                                    const UnaryServerInfo& info, const UnaryHandler& handler) {
    return RunUnary(chain, 0, call, req, info, handler);
  };
}

}  // namespace rpc
