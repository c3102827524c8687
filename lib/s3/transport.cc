#include "lib/s3/transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/curl/transfer.h"
#include "lib/s3/trace.h"

namespace s3 {
namespace {

// Responses of the S3 operations we use are small documents; anything
// larger is cut off rather than buffered without bound.
constexpr size_t kMaxResponseBody = 4 << 20;

// Body bytes libcurl asks for at once (its default is 64 KiB): fewer read
// callbacks, progress ticks and polls per part, for 512 KiB of memory a
// transfer in flight.
constexpr long kUploadBuffer = 512 << 10;

// What one exchange reads its body from and collects its response in.
class Exchange : public curl::Handler {
 public:
  Exchange(const Body* body, base::Context::Ptr ctx, base::RateLimiter* limiter)
      : body_(body), ctx_(std::move(ctx)), limiter_(limiter) {}

  // The request body, read with pread for a file; progress is told about
  // every chunk read and about the end of the body.
  base::Result<size_t> ReadBody(char* buf, size_t size) override {
    const Body& b = *body_;
    const int64_t remaining = b.size() - sent_;
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, size));
    if (want == 0) {
      ReportEnd();
      return 0;
    }
    if (limiter_) {
      want = static_cast<size_t>(std::min<int64_t>(want, limiter_->MaxGrant()));
      // Fails only when the scope is cancelled; Send reports the scope's error.
      if (!limiter_->Wait(static_cast<int64_t>(want), ctx_)) return base::Fail("context canceled");
    }
    size_t got = 0;
    if (b.fd < 0) {
      std::memcpy(buf, b.data.data() + sent_, want);
      got = want;
    } else {
      while (got < want) {
        ssize_t n =
            pread(b.fd, buf + got, want - got, b.offset + sent_ + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        const std::string name =
            b.path.empty() ? base::Sprintf("file descriptor %d", b.fd) : std::string(b.path);
        if (n < 0) return base::Fail(base::PathErrorText("read", name, errno));
        if (n == 0) return base::Fail(base::Sprintf("read %s: unexpected end of file", name));
        got += static_cast<size_t>(n);
      }
      if (b.check) {
        if (auto st = b.check->Chunk(b.offset + sent_, buf, got); !st) {
          return std::unexpected(st.error());
        }
      }
    }
    sent_ += static_cast<int64_t>(got);
    if (b.progress) b.progress->Read(static_cast<int64_t>(got));
    if (sent_ == b.size()) ReportEnd();
    return got;
  }

  // libcurl rewinds the body when it must send it again on its own.
  bool SeekBody(int64_t offset) override {
    if (offset > body_->size()) return false;
    sent_ = offset;
    end_reported_ = false;
    if (body_->progress) body_->progress->Rewind();
    return true;
  }

  base::Status OnBody(std::string_view data) override {
    body.append(data.substr(0, kMaxResponseBody - std::min(kMaxResponseBody, body.size())));
    return {};
  }

  // Tells progress the body is complete, once.
  void ReportEnd() {
    if (body_ && body_->progress && !end_reported_) {
      end_reported_ = true;
      body_->progress->Read(0);
    }
  }
  bool Complete() const { return body_ && sent_ == body_->size(); }

  std::string body;  // the response body, up to kMaxResponseBody

 private:
  const Body* body_;
  base::Context::Ptr ctx_;
  base::RateLimiter* limiter_;
  int64_t sent_ = 0;  // body bytes handed to libcurl in this attempt
  bool end_reported_ = false;
};

// Network failures that a new attempt may get past; certificate and
// protocol errors, and our own read failures, are not among them.
bool Retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// "Put" for "PUT", as the error texts name the method.
std::string MethodWord(std::string_view method) {
  std::string out = base::AsciiLower(method);
  if (!out.empty()) out[0] = base::AsciiUpper(out[0]);
  return out;
}

// "30s", "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return base::Sprintf("%ds", d.count() / 1000);
  return base::Sprintf("%dms", d.count());
}

}  // namespace

std::string RequestName(std::string_view method, std::string_view url) {
  return base::Sprintf("%s %q", MethodWord(method), url);
}

std::string HttpResponse::Header(std::string_view name) const {
  auto v = headers.Get(name);
  return v ? std::string(*v) : std::string();
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), trust_(curl::TrustSources::FromEnvironment()) {}

Transport::~Transport() = default;

void Transport::SetTrace(TraceSink sink) {
  std::lock_guard lock(trace_mu_);
  trace_ = sink ? std::make_shared<TraceSink>(std::move(sink)) : nullptr;
}

SendResult Transport::Send(const HttpRequest& request) {
  const std::string name = RequestName(request.method, request.url);
  if (request.ctx) {
    if (auto err = request.ctx->Err()) return {base::Fail(err->Wrap(name)), false};
  }
  std::shared_ptr<TraceSink> trace;
  {
    std::lock_guard lock(trace_mu_);
    trace = trace_;
  }

  Exchange x(request.body, request.ctx, options_.rate_limiter.get());
  curl::Result r = curl::Perform(
      {.method = request.method,
       .url = request.url,
       .headers = request.headers,
       .protocols = "https",
       .user_agent = "s3-client/1.0 (linux)",
       .has_body = request.body != nullptr,
       .body_size = request.body ? request.body->size() : 0,
       .upload_buffer = kUploadBuffer,
       .keep_request_head = trace != nullptr,
       .limits = {.connect = options_.connect_timeout, .stall = options_.stall_timeout},
       .cancel = {request.ctx},
       .trust = trust_},
      x);

  if (r.end == curl::End::kOk && r.response.status > 0) {
    if (x.Complete()) x.ReportEnd();
    if (trace) (*trace)(FormatTrace(r.request_head, r.response.head, r.response.status, x.body));
    return {HttpResponse{.status = r.response.status,
                         .head = std::move(r.response.head),
                         .headers = std::move(r.response.headers),
                         .body = std::move(x.body)},
            false};
  }
  if (request.ctx) {
    if (auto err = request.ctx->Err()) return {base::Fail(err->Wrap(name)), false};
  }
  switch (r.end) {
    case curl::End::kStalled:
      return {base::Fail(base::Sprintf("%s: transfer stalled: no data moved for %s", name,
                                       DurationText(options_.stall_timeout))),
              true, true};
    case curl::End::kConnectTimedOut:
      // libcurl words this differently for the TCP and the TLS handshake.
      return {base::Fail(base::Sprintf("%s: connect timed out after %s", name,
                                       DurationText(options_.connect_timeout))),
              true};
    case curl::End::kHandler:
      return {base::Fail(base::Sprintf("%s: %s", name, r.handler_error->text())), false};
    default:
      break;
  }
  if (r.code == CURLE_OK) return {base::Fail(base::Sprintf("%s: curl: %s", name, r.error)), false};
  return {base::Fail(base::Sprintf("%s: %s", name, r.error)), Retryable(r.code)};
}

}  // namespace s3
