// One HTTP exchange on libcurl, the layer under the S3 client and the
// gRPC-Web client: sets up the easy handle (URL, method, headers, user
// agent, protocols, trust, the shared pool), streams the request body from a
// Handler, hands the response's head and body bytes to it as they arrive,
// and drives the transfer in its own multi handle until it ends.
//
//   struct Collect : curl::Handler {
//     std::string body;
//     base::Status OnBody(std::string_view d) override { body.append(d); return {}; }
//   } sink;
//   curl::Result r = curl::Perform({.method = "GET", .url = url}, sink);
//   if (r.end != curl::End::kOk) ... r.error ...
//   ... r.response.status, r.response.headers, sink.body ...
//
// Headers: sent as given, in order, after those libcurl makes (Host,
// User-Agent, Content-Length or Transfer-Encoding); an empty value is sent
// as an empty field. libcurl's own "Accept: */*" and "Expect: 100-continue"
// are never sent.
//
// Cancellation: a transfer sleeps in curl_multi_poll, which the cancellation
// of any of the request's scopes wakes: the transfer is cut at once and
// ends kCanceled, also while it waits for a peer that says nothing.
//
// Time limits: connecting (TCP and TLS handshakes) is limited by libcurl;
// the whole transfer and the time without a byte moving either way are
// measured here. A Handler's ReadBody that blocks (a rate limiter) counts as
// movement when it returns.
//
// Thread-safety: Perform may run on many threads at once; each transfer's
// Handler is called on the thread that runs it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/curl/response.h"
#include "lib/curl/trust.h"
#include "lib/http/headers.h"

namespace curl {

// What a transfer reads its body from and hands its response to. Every
// member has a default: no body, nothing kept.
class Handler {
 public:
  virtual ~Handler() = default;
  // Fills up to `size` bytes of `buf` with the next bytes of the request
  // body: the count, 0 at its end, or an error that ends the transfer
  // (kHandler, with it).
  virtual base::Result<size_t> ReadBody(char* buf, size_t size);
  // Starts the body again at `offset` (libcurl sends it again on its own,
  // after a redirect or a connection that closed); false: it cannot.
  virtual bool SeekBody(int64_t offset);
  // The response's head, once: before its first body byte, or at the end of
  // a transfer whose response had no body. An error ends the transfer.
  virtual base::Status OnHead(const Response& head);
  // The next bytes of the response body. An error ends the transfer.
  virtual base::Status OnBody(std::string_view data);
};

struct Limits {
  std::chrono::milliseconds connect{10000};  // TCP and TLS handshakes
  std::chrono::milliseconds total{0};        // the whole transfer; 0: none
  std::chrono::milliseconds stall{0};        // no byte moving either way; 0: none
};

struct Request {
  std::string method = "GET";
  std::string url;
  http::Headers headers{};
  // libcurl's list of the protocols the URL may use.
  std::string protocols = "https";
  // HTTP/2 over TLS where the server offers it by ALPN; otherwise HTTP/1.1.
  bool http2 = false;
  std::string user_agent{};
  // A body read with Handler::ReadBody, of `body_size` bytes; -1: not known
  // in advance, sent chunked on HTTP/1.1.
  bool has_body = false;
  int64_t body_size = -1;
  // Body bytes libcurl asks for at once; 0: libcurl's default (64 KiB).
  long upload_buffer = 0;
  // Keep the request's head as sent in Result::request_head.
  bool keep_request_head = false;
  Limits limits{};
  // Cancelling any of them cuts the transfer; null entries are ignored.
  std::vector<base::Context::Ptr> cancel{};
  // The CAs to trust; not set: TrustSources::FromEnvironment() now.
  std::optional<TrustSources> trust{};
};

enum class End {
  kOk,               // the response arrived whole
  kCanceled,         // a scope of the request was cancelled
  kTimedOut,         // the total limit passed
  kStalled,          // no byte moved for the stall limit
  kConnectTimedOut,  // connecting took longer than its limit
  kHandler,          // the Handler's error ended it (Result::handler_error)
  kFailed,           // libcurl failed (Result::code, Result::error)
};

struct Result {
  End end = End::kFailed;
  // libcurl's code for the transfer (CURLE_OK when it did not end it).
  CURLcode code = CURLE_OK;
  // libcurl's text for a failure: its error buffer, else curl_easy_strerror;
  // no trailing newline.
  std::string error;
  std::optional<base::Error> handler_error;
  // As far as it arrived; complete when end is kOk.
  Response response;
  std::string request_head;  // when keep_request_head
};

// Runs one transfer to its end.
Result Perform(const Request& request, Handler& handler);

// Whether any of the scopes is cancelled.
bool AnyCanceled(const std::vector<base::Context::Ptr>& scopes);

}  // namespace curl
