#include "lib/rpcclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/format.h"
#include "lib/rpc/frame.h"
#include "lib/rpcclient/wire.h"
#include "lib/tls/connection_pool.h"
#include "lib/tls/trust.h"

namespace rpcclient {
namespace {

using base::Code;

// RFC 9110 token characters, the only ones a header name may hold.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Checks the header set before anything is sent. The texts name the header,
// never its value (it may be a credential).
base::Status checkHeaders(const http::Headers& headers) {
  for (const auto& [name, value] : headers.list()) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && isTokenChar(c);
    if (!name_ok)
      return std::unexpected(StatusError(Code::kUnavailable, "invalid request header name"));
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) {
        return std::unexpected(StatusError(
            Code::kUnavailable,
            base::Sprintf("request header %s holds a control character; the call was not sent",
                          name)));
      }
    }
  }
  return {};
}

// The URL of a method; an error when libcurl's URL parser rejects it.
std::optional<base::Error> checkURL(const std::string& url) {
  if (url.find("://") == std::string::npos) {
    return StatusError(Code::kUnavailable,
                       "the URL has no scheme: the base URL must start with http:// or https://");
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return StatusError(Code::kUnavailable, base::Sprintf("parse URL: %s", curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return StatusError(Code::kUnavailable, "parse URL: no scheme");
  }
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return StatusError(Code::kUnavailable,
                       base::Sprintf("unsupported protocol scheme %q: use http:// or https://", s));
  }
  return std::nullopt;
}

// The standard reason phrases, for HTTP/2 answers, whose status line has none.
std::string_view standardReason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// One HTTP exchange. A unary call keeps the whole body; a stream hands each
// message on as its frame completes.
struct Exchange {
  std::string body_out;  // the request body
  size_t sent = 0;
  wire::Response response;
  // Streams only: the frame reader, the message callback and the first error
  // met while reading (which ends the transfer).
  bool streaming = false;
  bool started = false;
  wire::FrameReader reader;
  const wire::FrameReader::OnMessage* on_message = nullptr;
  std::optional<base::Error> read_error;
  std::vector<base::Context*> cancels;
};

size_t readBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  size_t len = std::min(size * n, x->body_out.size() - x->sent);
  std::memcpy(buf, x->body_out.data() + x->sent, len);
  x->sent += len;
  return len;
}

size_t writeBody(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  if (!x->streaming) {
    x->response.body.append(data, size * n);
    return size * n;
  }
  if (!x->started) {
    x->started = true;
    if (auto st = x->reader.Start(x->response); !st) {
      x->read_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto st = x->reader.Feed(std::string_view(data, size * n), *x->on_message); !st) {
    x->read_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t readHeader(char* data, size_t size, size_t n, void* userdata) {
  auto& r = static_cast<Exchange*>(userdata)->response;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx one): start again.
    r.headers = {};
    std::string_view rest = trimLine(line);
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    r.status = std::strtol(std::string(code).c_str(), nullptr, 10);
    r.reason = sp == std::string_view::npos ? "" : std::string(trimLine(rest.substr(sp + 1)));
    if (r.reason.empty()) r.reason = standardReason(r.status);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    // HTTP/2 trailers arrive here too, after the body; they are kept with the headers.
    r.headers.Add(std::string(trimLine(line.substr(0, colon))),
                  std::string(trimLine(line.substr(colon + 1))));
  }
  return size * n;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

bool anyDone(const std::vector<base::Context*>& cancels) {
  for (const base::Context* c : cancels) {
    if (c->Done()) return true;
  }
  return false;
}

// Ends the transfer once a scope of the call is cancelled.
int abortWhenCanceled(void* exchange, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return anyDone(static_cast<const Exchange*>(exchange)->cancels) ? 1 : 0;
}

base::Error canceledError() { return StatusError(Code::kCanceled, "context canceled"); }

// curl_easy_perform's work on a multi handle of its own, woken from the
// cancelling thread, so that a cancellation ends the transfer at once rather
// than at libcurl's next progress tick (up to a second later, on an idle
// stream).
CURLcode performCancellable(CURL* h, const std::vector<base::Context*>& cancels) {
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;  // guarded by mu; null once the transfer is over
  };
  auto waker = std::make_shared<Waker>();
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return curl_easy_perform(h);
  CURLM* m = multi.get();
  waker->multi = m;
  std::vector<std::pair<base::Context*, base::Context::CallbackId>> wakes;
  for (base::Context* c : cancels) {
    wakes.emplace_back(c, c->OnCancel([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    }));
  }
  CURLcode rc = CURLE_OK;
  bool done = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      done = true;
      break;
    }
    if (anyDone(cancels)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  if (done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
    }
  }
  for (auto& [c, id] : wakes) c->Forget(id);
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(m, h);
  return rc;
}

// Sends the request of `x` and reads the answer into it. `call_timeout`
// zero: no limit.
base::Status perform(const Options& options, const Request& request, Exchange& x,
                     std::chrono::milliseconds call_timeout) {
  if (auto st = checkHeaders(request.headers); !st) return st;
  if (anyDone(x.cancels)) return std::unexpected(canceledError());

  std::string message;
  if (!request.message->SerializeToString(&message)) {
    return std::unexpected(StatusError(Code::kInternal, "cannot encode the request message"));
  }
  x.body_out = rpc::EncodeFrame(0, message);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy)
    return std::unexpected(StatusError(Code::kUnavailable, "cannot create an HTTP request"));
  CURL* h = easy.get();

  SList headers;
  headers.Add("Content-Type: application/grpc-web+proto");
  headers.Add("Accept-Encoding: identity");
  headers.Add("Grpc-Accept-Encoding: gzip");
  // libcurl's own defaults that are not part of the protocol.
  headers.Add("Accept:");
  headers.Add("Expect:");
  for (const auto& [name, value] : request.headers.list()) {
    // "Name;" is libcurl's form for a header with an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }

  // The variables are read at every call, so that a change applies to the
  // next one; the CAs they name are loaded once.
  const tls::Trust& trust = tls::Trust::For(tls::TrustSources::EnvironmentOrSystem());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, tls::SharedConnections(trust));
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(h, CURLOPT_READDATA, &x);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call_timeout.count()));
  trust.Apply(h);

  if (!x.cancels.empty()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenCanceled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }

  CURLcode rc = x.cancels.empty() ? curl_easy_perform(h) : performCancellable(h, x.cancels);
  if (x.read_error) return std::unexpected(*x.read_error);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(canceledError());
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    Code code = rc == CURLE_OPERATION_TIMEDOUT ? Code::kDeadlineExceeded : Code::kUnavailable;
    return std::unexpected(StatusError(code, text));
  }
  return {};
}

// The innermost step of a unary call.
base::Status send(const Options& options, Request& request, google::protobuf::Message* response) {
  Exchange x;
  if (options.cancel) x.cancels.push_back(options.cancel.get());
  if (auto st = perform(options, request, x, options.call_timeout); !st) return st;
  return wire::DecodeUnaryResponse(x.response, response);
}

// The innermost step of a streaming call.
base::Status sendStream(const Options& options, base::Context* call_cancel,
                        const StreamClient::OnMessage& on_message, Request& request,
                        google::protobuf::Message* response) {
  Exchange x;
  x.streaming = true;
  if (options.cancel) x.cancels.push_back(options.cancel.get());
  if (call_cancel) x.cancels.push_back(call_cancel);
  wire::FrameReader::OnMessage decode = [&](std::string_view m) -> base::Status {
    response->Clear();
    if (!response->ParseFromArray(m.data(), static_cast<int>(m.size()))) {
      return std::unexpected(StatusError(
          Code::kInvalidArgument,
          base::Sprintf("gRPC protocol error: cannot decode %s", response->GetTypeName())));
    }
    return on_message(*response);
  };
  x.on_message = &decode;
  if (auto st = perform(options, request, x, std::chrono::milliseconds(0)); !st) return st;
  // An answer without a body (a status in its headers) is read here.
  if (!x.started) {
    if (auto st = x.reader.Start(x.response); !st) return st;
  }
  if (!x.reader.done() && anyDone(x.cancels)) return std::unexpected(canceledError());
  return x.reader.Finish(x.response.headers);
}

}  // namespace

std::string ErrorCodeName(Code code) {
  static constexpr std::array<const char*, 17> kNames = {"ok",
                                                         "canceled",
                                                         "unknown",
                                                         "invalid_argument",
                                                         "deadline_exceeded",
                                                         "not_found",
                                                         "already_exists",
                                                         "permission_denied",
                                                         "resource_exhausted",
                                                         "failed_precondition",
                                                         "aborted",
                                                         "out_of_range",
                                                         "unimplemented",
                                                         "internal",
                                                         "unavailable",
                                                         "data_loss",
                                                         "unauthenticated"};
  int n = static_cast<int>(code);
  if (n >= 1 && n < static_cast<int>(kNames.size())) return kNames[n];
  return "code_" + std::to_string(n);
}

base::Error StatusError(Code code, std::string_view message) {
  std::string text = ErrorCodeName(code);
  if (!message.empty()) text.append(": ").append(message);
  return base::Error::Status(code, std::move(text));
}

Code CodeForHTTPStatus(long http_status) {
  switch (http_status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

UnaryClient::UnaryClient(std::string base_url, std::string procedure, Options options)
    : procedure_(std::move(procedure)),
      url_(base_url + procedure_),
      url_error_(checkURL(url_)),
      options_(std::make_shared<const Options>(std::move(options))) {
  UnaryFunc step = [opts = options_](Request& request, google::protobuf::Message* response) {
    return send(*opts, request, response);
  };
  for (auto it = options_->interceptors.rbegin(); it != options_->interceptors.rend(); ++it) {
    step = (*it)(std::move(step));
  }
  chain_ = std::move(step);
}

StreamClient::StreamClient(std::string base_url, std::string procedure, Options options)
    : procedure_(std::move(procedure)),
      url_(base_url + procedure_),
      url_error_(checkURL(url_)),
      options_(std::make_shared<const Options>(std::move(options))) {}

base::Status StreamClient::Call(const google::protobuf::Message& request,
                                google::protobuf::Message* response, const OnMessage& on_message,
                                const base::Context::Ptr& cancel) const {
  if (url_error_) return std::unexpected(*url_error_);
  UnaryFunc step = [this, &cancel, &on_message](Request& r, google::protobuf::Message* resp) {
    return sendStream(*options_, cancel.get(), on_message, r, resp);
  };
  for (auto it = options_->interceptors.rbegin(); it != options_->interceptors.rend(); ++it) {
    step = (*it)(std::move(step));
  }
  Request r{.procedure = procedure_, .url = url_, .headers = {}, .message = &request};
  return step(r, response);
}

base::Status UnaryClient::Call(const google::protobuf::Message& request,
                               google::protobuf::Message* response) const {
  if (url_error_) return std::unexpected(*url_error_);
  Request r{.procedure = procedure_, .url = url_, .headers = {}, .message = &request};
  return chain_(r, response);
}

}  // namespace rpcclient
