#include "lib/curl/transfer.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "lib/curl/global.h"
#include "lib/curl/pool.h"

namespace curl {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections kept open in a pool for reuse (idle ones beyond it are closed,
// the oldest first): room for 16 uploads of four parts at a time. The
// pool's size is counted in the shared cache but capped by the multi
// handle, whose default (four per transfer) would close a pooled connection
// at the end of nearly every exchange when transfers run side by side.
constexpr long kPoolConnections = 64;

struct Exchange {
  Handler* handler = nullptr;
  Response response;
  bool head_given = false;
  std::optional<base::Error> handler_error;
  std::string request_head;
  // When a byte last moved, and the byte counts libcurl last reported: what
  // the stall limit is measured by.
  SteadyClock::time_point last_activity = SteadyClock::now();
  curl_off_t moved = 0;

  void Touch() { last_activity = SteadyClock::now(); }
  bool GiveHead() {
    if (head_given) return true;
    head_given = true;
    if (auto st = handler->OnHead(response); !st) {
      handler_error = st.error();
      return false;
    }
    return true;
  }
};

size_t readBody(char* buf, size_t size, size_t nitems, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  auto n = x.handler->ReadBody(buf, size * nitems);
  x.Touch();
  if (!n) {
    x.handler_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*n, size * nitems);
}

int seekBody(void* userp, curl_off_t offset, int origin) {
  auto& x = *static_cast<Exchange*>(userp);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_FAIL;
  return x.handler->SeekBody(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t writeBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  x.Touch();
  if (!x.GiveHead()) return CURL_WRITEFUNC_ERROR;
  if (auto st = x.handler->OnBody(std::string_view(data, size * nmemb)); !st) {
    x.handler_error = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * nmemb;
}

size_t writeHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto& x = *static_cast<Exchange*>(userp);
  x.Touch();
  std::string_view line(data, size * nitems);
  if (x.head_given) {
    // Trailers after the body: fields only.
    Response trailer;
    ReadHeaderLine(line, trailer);
    for (const auto& [name, value] : trailer.headers.list()) x.response.headers.Add(name, value);
    return size * nitems;
  }
  ReadHeaderLine(line, x.response);
  return size * nitems;
}

// Notes bytes moving on the wire, either way.
int progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& x = *static_cast<Exchange*>(userp);
  if (dlnow + ulnow != x.moved) {
    x.moved = dlnow + ulnow;
    x.Touch();
  }
  return 0;
}

int debug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  if (type == CURLINFO_HEADER_OUT) static_cast<Exchange*>(userp)->request_head.assign(data, size);
  return 0;
}

// Wakes the poll of one transfer from the thread that cancels its scope.
// The transfer detaches before it frees its multi handle.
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

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Drives the one transfer of `multi` until it ends or is cut. The poll
// sleeps until a socket is ready, a libcurl timer is due, a limit is
// reached or a scope's waker fires.
void drive(CURLM* multi, Exchange& x, const Request& request, Result& result) {
  const auto start = SteadyClock::now();
  const Limits& limits = request.limits;
  x.Touch();
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result.end = End::kFailed;
      result.error = curl_multi_strerror(mc);
      return;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result.code = msg->data.result;
      }
      result.end = result.code == CURLE_OK ? End::kOk : End::kFailed;
      return;
    }
    if (AnyCanceled(request.cancel)) {
      result.end = End::kCanceled;
      return;
    }
    const auto now = SteadyClock::now();
    std::chrono::milliseconds wait{1000};  // a bound only: libcurl's timers wake it sooner
    if (limits.stall.count() > 0) {
      const auto idle = now - x.last_activity;
      if (idle >= limits.stall) {
        result.end = End::kStalled;
        return;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limits.stall - idle));
    }
    if (limits.total.count() > 0) {
      const auto spent = now - start;
      if (spent >= limits.total) {
        result.end = End::kTimedOut;
        return;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(limits.total - spent));
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) {
      result.end = End::kFailed;
      result.error = curl_multi_strerror(mc);
      return;
    }
  }
}

}  // namespace

base::Result<size_t> Handler::ReadBody(char*, size_t) { return 0; }
bool Handler::SeekBody(int64_t offset) { return offset == 0; }
base::Status Handler::OnHead(const Response&) { return {}; }
base::Status Handler::OnBody(std::string_view) { return {}; }

bool AnyCanceled(const std::vector<base::Context::Ptr>& scopes) {
  for (const auto& s : scopes) {
    if (s && s->Done()) return true;
  }
  return false;
}

Result Perform(const Request& request, Handler& handler) {
  Result result;
  if (AnyCanceled(request.cancel)) {
    result.end = End::kCanceled;
    return result;
  }
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) {
    result.error = "cannot create a transfer";
    return result;
  }
  CURL* h = easy.get();
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kPoolConnections);

  Exchange x;
  x.handler = &handler;
  Slist headers;
  for (const auto& [name, value] : request.headers.list()) {
    // "Name;" is libcurl's form for a field with an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults, which no protocol here asks for; "Expect" would
  // cost a round trip before each body.
  headers.Add("Accept:");
  headers.Add("Expect:");

  const Pool pool = PoolFor(request.trust ? *request.trust : TrustSources::FromEnvironment());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, pool.share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(
      h, CURLOPT_HTTP_VERSION,
      static_cast<long>(request.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (!request.user_agent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  ApplyTrust(h, *pool.sources);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &writeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (request.keep_request_head) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.has_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    if (request.upload_buffer > 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, request.upload_buffer);
    }
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
  }

  curl_multi_add_handle(multi.get(), h);
  auto waker = std::make_shared<Waker>(multi.get());
  std::vector<std::pair<base::Context*, base::Context::CallbackId>> wakes;
  for (const auto& scope : request.cancel) {
    if (!scope) continue;
    wakes.emplace_back(scope.get(), scope->OnCancel([weak = std::weak_ptr<Waker>(waker)] {
      if (auto w = weak.lock()) w->Wake();
    }));
  }

  drive(multi.get(), x, request, result);
  for (const auto& [scope, id] : wakes) scope->Forget(id);
  waker->Detach();
  curl_multi_remove_handle(multi.get(), h);

  if (result.end == End::kOk && !x.GiveHead()) result.end = End::kHandler;
  if (result.end == End::kFailed && result.code != CURLE_OK) {
    if (x.handler_error) {
      result.end = End::kHandler;
    } else if (result.code == CURLE_OPERATION_TIMEDOUT) {
      // The only limit left to libcurl.
      result.end = End::kConnectTimedOut;
    }
    result.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result.code);
    while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
  }
  // A cancellation that cut the transfer wins over the error it caused.
  if (result.end != End::kOk && AnyCanceled(request.cancel)) result.end = End::kCanceled;
  result.handler_error = std::move(x.handler_error);
  result.response = std::move(x.response);
  result.request_head = std::move(x.request_head);
  return result;
}

}  // namespace curl
