// One HTTPS exchange for the S3 client, on lib/curl: sends a request whose
// headers are complete (Host, signature, ...), streams the body from memory
// or with positional reads from an open file, and collects the response
// status, headers and body. Every transport of the process that trusts the
// same CAs shares lib/curl's connection pool, DNS cache and TLS sessions (a
// connection holds nothing of a client's credentials: each request is signed
// on its own).
//
// Trust: lib/curl's rule (lib/curl/trust.h: SSL_CERT_FILE and SSL_CERT_DIR
// instead of the system's bundle and directory when set), with the variables
// read when the transport is made. Peers and host names are always verified.
//
// Time limits: connecting (TCP and TLS handshakes) is limited to the connect
// timeout; an exchange that moves no byte either way for the stall timeout is
// cut (a wait for the rate limiter counts as movement: a limited exchange is
// slow, not stalled). A cancellation of the request's scope cuts the
// exchange at once; a wait for the rate limiter ends at a cancellation too.
//
// Thread-safety: Send may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/rate_limiter.h"
#include "lib/curl/trust.h"
#include "lib/http/headers.h"
#include "lib/s3/client.h"
#include "lib/s3/sigv4.h"

namespace s3 {

// A request body: `data` when fd < 0, otherwise `length` bytes of the file
// `fd` from `offset`, read with pread while the request is sent (`path` names
// the file in error texts when known). `progress` is told about every chunk
// read (and 0 once the body is complete) and about every rewind.
struct Body {
  std::string_view data{};
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  ProgressObserver* progress = nullptr;
  std::string_view path{};
  BodyCheck* check = nullptr;  // sees the bytes read from the file

  int64_t size() const { return fd < 0 ? static_cast<int64_t>(data.size()) : length; }
};

struct HttpRequest {
  std::string method;
  std::string url;
  http::Headers headers;       // sent as given, in this order
  const Body* body = nullptr;  // null: no body
  base::Context::Ptr ctx{};    // cancelling it cuts the exchange; null: nothing does
};

struct HttpResponse {
  long status = 0;
  std::string head;  // status line and header lines, CRLF-terminated, blank line included
  http::Headers headers;
  std::string body;

  // The first header named `name` (any case); empty when absent.
  std::string Header(std::string_view name) const;
};

struct SendResult {
  base::Result<HttpResponse> response = base::Fail("not sent");
  bool retryable = false;  // a network failure worth another try
  bool stalled = false;    // cut for moving no byte for the stall timeout
};

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{30000};
  // Every body byte passes it before it is handed to libcurl; null: no limit.
  std::shared_ptr<base::RateLimiter> rate_limiter{};
};

// `Put "https://host/key"`: how error texts name a request.
std::string RequestName(std::string_view method, std::string_view url);

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Every exchange that got a response is passed to `sink` as one trace text
  // (see trace.h); an empty sink turns the trace off.
  void SetTrace(TraceSink sink);

  SendResult Send(const HttpRequest& request);

 private:
  const TransportOptions options_;
  const curl::TrustSources trust_;
  std::mutex trace_mu_;
  std::shared_ptr<TraceSink> trace_;  // guarded by trace_mu_
};

}  // namespace s3
