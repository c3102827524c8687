#include "lib/rpc/call.h"

#include <utility>

namespace rpc {

std::optional<base::Error> CallContext::Err() const {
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
  UnaryHandler next = [&chain, i, &info, &handler](CallContext& c,
                                                   const google::protobuf::Message& r) {
    return RunUnary(chain, i + 1, c, r, info, handler);
  };
  return chain[i](call, req, info, next);
}

}  // namespace

UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> chain) {
  return [chain = std::move(chain)](CallContext& call, const google::protobuf::Message& req,
                                    const UnaryServerInfo& info, const UnaryHandler& handler) {
    return RunUnary(chain, 0, call, req, info, handler);
  };
}

}  // namespace rpc
