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
#include "lib/s3/trace.h"
#include "lib/tls/connection_pool.h"
#include "lib/tls/trust.h"

namespace s3 {
namespace {

// Responses of the S3 operations we use are small documents; anything
// larger is cut off rather than buffered without bound.
constexpr size_t kMaxResponseBody = 4 << 20;

using SteadyClock = std::chrono::steady_clock;

// Body bytes libcurl asks for at once (its default is 64 KiB): fewer read
// callbacks, progress ticks and polls per part, for 512 KiB of memory a
// transfer in flight.
constexpr long kUploadBuffer = 512 << 10;

// Connections kept open in a pool for reuse (idle ones beyond it are closed,
// the oldest first): room for 16 uploads of four parts at a time.
constexpr long kPoolConnections = 64;

struct Exchange {
  const Body* body = nullptr;
  base::Context::Ptr ctx;
  base::RateLimiter* limiter = nullptr;
  int64_t sent = 0;  // body bytes handed to libcurl in this attempt
  bool end_reported = false;
  std::string read_error;
  std::string request_head;
  HttpResponse response;
  // When a byte last moved (or the limiter granted some), and the byte
  // counts libcurl last reported: what the stall limit is measured by.
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t moved = 0;

  void Touch() { last_activity = SteadyClock::now(); }
};

void ReportEnd(Exchange& x) {
  if (x.body && x.body->progress && !x.end_reported) {
    x.end_reported = true;
    x.body->progress->Read(0);
  }
}

size_t ReadBody(char* buf, size_t size, size_t nitems, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  const Body& b = *x.body;
  const int64_t remaining = b.size() - x.sent;
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining, size * nitems));
  if (want == 0) {
    ReportEnd(x);
    return 0;
  }
  if (x.limiter) {
    want = static_cast<size_t>(std::min<int64_t>(want, x.limiter->MaxGrant()));
    // Fails only when the scope is cancelled; Send reports the scope's error.
    if (!x.limiter->Wait(static_cast<int64_t>(want), x.ctx)) return CURL_READFUNC_ABORT;
  }
  x.Touch();
  size_t got = 0;
  if (b.fd < 0) {
    std::memcpy(buf, b.data.data() + x.sent, want);
    got = want;
  } else {
    while (got < want) {
      ssize_t n = pread(b.fd, buf + got, want - got, b.offset + x.sent + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      const std::string name =
          b.path.empty() ? base::Sprintf("file descriptor %d", b.fd) : std::string(b.path);
      if (n < 0) {
        x.read_error = base::PathErrorText("read", name, errno);
        return CURL_READFUNC_ABORT;
      }
      if (n == 0) {
        x.read_error = base::Sprintf("read %s: unexpected end of file", name);
        return CURL_READFUNC_ABORT;
      }
      got += static_cast<size_t>(n);
    }
  }
  x.sent += static_cast<int64_t>(got);
  if (b.progress) b.progress->Read(static_cast<int64_t>(got));
  if (x.sent == b.size()) ReportEnd(x);
  return got;
}

// libcurl rewinds the body when it must send it again on its own.
int SeekBody(void* userp, curl_off_t offset, int origin) {
  auto& x = *static_cast<Exchange*>(userp);
  if (origin != SEEK_SET || offset < 0 || offset > x.body->size()) return CURL_SEEKFUNC_FAIL;
  x.sent = offset;
  x.end_reported = false;
  if (x.body->progress) x.body->progress->Rewind();
  return CURL_SEEKFUNC_OK;
}

// Notes bytes moving on the wire, either way.
int Progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& x = *static_cast<Exchange*>(userp);
  if (dlnow + ulnow != x.moved) {
    x.moved = dlnow + ulnow;
    x.Touch();
  }
  return 0;
}

size_t WriteBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  x.Touch();
  size_t n = size * nmemb;
  std::string& body = x.response.body;
  body.append(data, std::min(n, kMaxResponseBody - std::min(kMaxResponseBody, body.size())));
  return n;
}

size_t WriteHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  x.Touch();
  std::string_view line(data, size * nitems);
  HttpResponse& r = x.response;
  if (line.starts_with("HTTP/")) {  // a new response (after an interim one)
    r.head.clear();
    r.headers.clear();
  }
  r.head.append(line);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * nitems;
}

int Debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  if (type == CURLINFO_HEADER_OUT) static_cast<Exchange*>(userp)->request_head.assign(data, size);
  return 0;
}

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

// Wakes the poll of one exchange from the thread that cancels its scope.
// The exchange detaches before it frees its multi handle.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}
  void Wake() {
    std::lock_guard lock(mu_);
    if (multi_) curl_multi_wakeup(multi_);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }

 private:
  std::mutex mu_;
  CURLM* multi_;  // guarded by mu_; null once detached
};

// How a transfer on its multi handle ended.
struct Outcome {
  bool finished = false;  // libcurl ended it, with `code`
  CURLcode code = CURLE_OK;
  bool stalled = false;     // cut: no byte moved for the stall limit
  std::string multi_error;  // the multi handle failed
};

// Drives the one transfer of `multi` until it ends, the scope is cancelled
// or it stalls. The poll sleeps until a socket is ready, a libcurl timer is
// due, the stall limit is reached or the scope's waker fires.
Outcome Drive(CURLM* multi, Exchange& x, const base::Context::Ptr& ctx,
              std::chrono::milliseconds stall_timeout) {
  Outcome out;
  x.Touch();
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.multi_error = curl_multi_strerror(mc);
      return out;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
      }
      out.finished = true;
      return out;
    }
    if (ctx && ctx->Done()) return out;
    const auto idle = SteadyClock::now() - x.last_activity;
    if (idle >= stall_timeout) {
      out.stalled = true;
      return out;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_timeout - idle);
    mc = curl_multi_poll(multi, nullptr, 0,
                         static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)), nullptr);
    if (mc != CURLM_OK) {
      out.multi_error = curl_multi_strerror(mc);
      return out;
    }
  }
}

}  // namespace

std::string RequestName(std::string_view method, std::string_view url) {
  return base::Sprintf("%s %q", MethodWord(method), url);
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

struct Transport::Shared {
  const tls::Trust* trust = nullptr;
  CURLSH* share = nullptr;
};

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  // lib/tls initialises libcurl before its first use.
  shared_->trust = &tls::Trust::For(tls::TrustSources::SystemAndEnvironment());
  shared_->share = tls::SharedConnections(*shared_->trust);
}

Transport::~Transport() = default;

void Transport::SetTrace(TraceSink sink) {
  std::lock_guard lock(trace_mu_);
  trace_ = sink ? std::make_shared<TraceSink>(std::move(sink)) : nullptr;
}

SendResult Transport::Send(const HttpRequest& request) {
  if (request.ctx) {
    if (auto err = request.ctx->Err()) {
      return {base::Fail(err->Wrap(RequestName(request.method, request.url))), false};
    }
  }
  std::shared_ptr<TraceSink> trace;
  {
    std::lock_guard lock(trace_mu_);
    trace = trace_;
  }

  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!curl || !multi) {
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
    return {base::Fail("curl: cannot create a transfer"), false};
  }
  // The pool's size is counted in the shared cache but capped by the multi
  // handle, whose default (four per transfer) would close a connection of
  // the pool at the end of nearly every exchange when uploads run side by
  // side.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPoolConnections);
  Exchange x;
  x.body = request.body;
  x.ctx = request.ctx;
  x.limiter = options_.rate_limiter.get();

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "s3-client/1.0 (linux)");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  shared_->trust->Apply(curl);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  if (trace) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &x);
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &x);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &x);
  }

  curl_multi_add_handle(multi, curl);
  auto waker = std::make_shared<Waker>(multi);
  base::Context::CallbackId wake_on_cancel = 0;
  if (request.ctx) {
    wake_on_cancel = request.ctx->OnCancel([weak = std::weak_ptr<Waker>(waker)] {
      if (auto w = weak.lock()) w->Wake();
    });
  }

  const Outcome outcome = Drive(multi, x, request.ctx, options_.stall_timeout);
  if (request.ctx) request.ctx->Forget(wake_on_cancel);
  waker->Detach();
  const CURLcode code = outcome.code;
  if (outcome.finished) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &x.response.status);
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  const std::string name = RequestName(request.method, request.url);
  if (outcome.finished && code == CURLE_OK && x.response.status > 0) {
    if (x.body && x.sent == x.body->size()) ReportEnd(x);
    if (trace) {
      (*trace)(FormatTrace(x.request_head, x.response.head, x.response.status, x.response.body));
    }
    return {std::move(x.response), false};
  }
  if (request.ctx) {
    if (auto err = request.ctx->Err()) return {base::Fail(err->Wrap(name)), false};
  }
  if (outcome.stalled) {
    return {base::Fail(base::Sprintf("%s: transfer stalled: no data moved for %s", name,
                                     DurationText(options_.stall_timeout))),
            true, true};
  }
  if (!outcome.finished) {
    return {base::Fail(base::Sprintf("%s: curl: %s", name, outcome.multi_error)), false};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Only the connect limit is left to libcurl; it words this differently
    // for the TCP and the TLS handshake.
    return {base::Fail(base::Sprintf("%s: connect timed out after %s", name,
                                     DurationText(options_.connect_timeout))),
            true};
  }
  std::string cause = !x.read_error.empty() ? x.read_error
                      : errbuf[0] != '\0'   ? std::string(errbuf)
                                            : std::string(curl_easy_strerror(code));
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  const bool retryable = x.read_error.empty() && Retryable(code);
  return {base::Fail(base::Sprintf("%s: %s", name, cause)), retryable};
}

}  // namespace s3
