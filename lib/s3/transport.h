// One HTTPS exchange on libcurl, for the S3 client: sends a request whose
// headers are complete (Host, signature, ...), streams the body from memory
// or with positional reads from an open file, and collects the response
// status, headers and body. All transports of a client share one libcurl
// share handle, its connection pool, DNS cache and TLS sessions.
//
// Trust: the system's certificate store, plus the certificates named by the
// SSL_CERT_FILE and SSL_CERT_DIR variables when they are set (read when the
// transport is made). Peers and host names are always verified.
//
// Thread-safety: Send may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/s3/client.h"
#include "lib/s3/sigv4.h"

namespace s3 {

// A request body: `data` when fd < 0, otherwise `length` bytes of the file
// `fd` from `offset`, read with pread while the request is sent. `progress`
// is told about every chunk read (and 0 once the body is complete).
struct Body {
  std::string_view data{};
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  ProgressObserver* progress = nullptr;

  int64_t size() const { return fd < 0 ? static_cast<int64_t>(data.size()) : length; }
};

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;          // sent as given, in this order
  const Body* body = nullptr;  // null: no body
};

struct HttpResponse {
  long status = 0;
  std::string head;  // status line and header lines, CRLF-terminated, blank line included
  HeaderList headers;
  std::string body;

  // The first header named `name` (any case); empty when absent.
  std::string Header(std::string_view name) const;
};

struct SendResult {
  base::Result<HttpResponse> response = base::Fail("not sent");
  bool retryable = false;  // a network failure worth another try
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Every exchange that got a response is passed to `sink` as one trace text
  // (see trace.h); an empty sink turns the trace off.
  void SetTrace(TraceSink sink);

  SendResult Send(const HttpRequest& request);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::mutex trace_mu_;
  std::shared_ptr<TraceSink> trace_;  // guarded by trace_mu_
};

}  // namespace s3
