/*
 * Feeds a response body to its connection under back-pressure: Write waits for room in the flow,
 * posts the byte count, then hands the connection a task carrying the bytes. Finish hands over the
 * end the same way, and both do nothing once the response is gone.
 */
#include "lib/http/response_stream.h"

#include "lib/http/connection.h"
#include "lib/http/server_core.h"

namespace http {

ResponseStream::ResponseStream(std::shared_ptr<ServerCore> core, std::weak_ptr<Connection> conn,
                               std::int32_t target, std::shared_ptr<AnswerFlow> flow,
                               const base::Context::Ptr& scope)
    : core_(std::move(core)),
      conn_(std::move(conn)),
      target_(target),
      shared_(std::make_shared<Shared>()) {
  shared_->flow = std::move(flow);
  // With a null scope, only cancel_ can end the response.
  auto [done, cancel] = base::Context::WithCancel(scope ? scope : base::Context::Background());
  done_ = std::move(done);
  cancel_ = std::move(cancel);
  // A writer waiting for room wakes up when the response is gone.
  done_->OnCancel([shared = shared_] {
    // Set before Wake, so a woken writer already finds it true.
    shared->gone = true;
    shared->flow->Wake();
  });
}

bool ResponseStream::Write(std::string bytes) {
  // done_ itself, not only the flag its callback sets: that callback runs
  // after done_'s own waiters wake.
  if (shared_->gone || done_->Done()) return false;
  if (bytes.empty()) return true;
  if (!shared_->flow->WaitForRoom(shared_->gone)) {
    cancel_();
    return false;
  }
  std::size_t n = bytes.size();
  // Counted before the hand-over, because the task may run before Hand returns.
  shared_->flow->Post(n);
  bool handed =
      core_->Hand(conn_, [target = target_, bytes = std::move(bytes)](Connection& c) mutable {
        c.OnStreamData(target, std::move(bytes));
      });
  if (!handed) {
    // No task will deliver these bytes, so the n posted above are taken back.
    shared_->flow->Landed(n);
    cancel_();
    return false;
  }
  return true;
}

void ResponseStream::Finish(std::optional<Headers> trailers) {
  if (shared_->gone || done_->Done()) return;
  core_->Hand(conn_, [target = target_, trailers = std::move(trailers)](Connection& c) mutable {
    c.OnStreamEnd(target, std::move(trailers));
  });
}

}  // namespace http
