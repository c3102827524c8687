// The BodyWriter of one streaming response: the call thread that runs the
// response's `stream` writes through it, and every write is handed to the
// connection's I/O thread, which sends it after the bytes before it. Internal
// to lib/http.
//
// The writer is gone (Write fails, done() is cancelled) once the connection
// cancels it (the client reset the stream or the connection closed), once
// the server's scope is cancelled (the server stops), or once a hand-over
// finds the connection or the server gone.
//
// Thread-safe: Write and Finish come from the call thread, Cancel from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/http/answer_flow.h"
#include "lib/http/handler.h"

namespace http {

class Connection;
class ServerCore;

class ResponseStream : public BodyWriter {
 public:
  // `target`: the connection's name for the response (its HTTP/2 stream id;
  // 0 on HTTP/1.1). `scope`: the request's scope, which done() derives from.
  ResponseStream(std::shared_ptr<ServerCore> core, std::weak_ptr<Connection> conn,
                 std::int32_t target, std::shared_ptr<AnswerFlow> flow,
                 const base::Context::Ptr& scope);

  bool Write(std::string bytes) override;
  const base::Context::Ptr& done() const override { return done_; }

  // Ends the response with `trailers`; nullopt aborts it (the body is cut
  // short so that the client sees it incomplete).
  void Finish(std::optional<Headers> trailers);

  // What the connection calls when the response can no longer be delivered;
  // safe to call any number of times, from any thread, after the writer is
  // destroyed too.
  const base::Context::CancelFunc& cancel() const { return cancel_; }

 private:
  struct Shared {
    std::atomic<bool> gone{false};
    std::shared_ptr<AnswerFlow> flow;
  };

  std::shared_ptr<ServerCore> core_;
  std::weak_ptr<Connection> conn_;
  const std::int32_t target_;
  std::shared_ptr<Shared> shared_;
  base::Context::Ptr done_;
  base::Context::CancelFunc cancel_;
};

}  // namespace http
