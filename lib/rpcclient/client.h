// A gRPC-Web client (binary protobuf messages) on libcurl: unary calls and
// server-streaming ones.
//
// One UnaryClient or StreamClient calls one method: its URL is the base URL followed directly
// by the full method path ("/pkg.Service/Method"). Every call POSTs one
// uncompressed frame with "Content-Type: application/grpc-web+proto",
// "Accept-Encoding: identity" and "Grpc-Accept-Encoding: gzip"; the body is
// sent chunked on HTTP/1.1, and HTTP/2 is used over TLS where the server
// offers it. The exchange itself is lib/curl's: all clients of the process
// share its connection pool per set of trusted CAs, and trust its CA rule
// (SSL_CERT_FILE and SSL_CERT_DIR instead of the system's bundle and
// directory when set; lib/curl/trust.h), with the variables read at every
// call.
//
//   rpcclient::UnaryClient get(base_url, "/pkg.WarehouseService/GetWarehouse",
//                              {.interceptors = {auth}});
//   pkg::Warehouse w;
//   if (auto st = get.Call(request, &w); !st) return st.error();
//
// A failed call yields an error made with base::Error::Status: code() is the
// gRPC code, text() is "code_name: message" ("unauthenticated: HTTP status 401
// Unauthorized") or the code name alone when the message is empty. Error texts
// never hold header values.
//
// A URL that does not parse does not fail construction: every call on that
// client fails with "unavailable: ...". Header values holding a control
// character (CR, LF, TAB, ...) are never sent: the call fails with
// "unavailable: ..." before any request goes out.
//
// A StreamClient reads a server-streaming answer as it arrives: each message
// is handed to a callback as soon as its frame is complete, and the trailer
// frame's status is the call's result.
//
//   rpcclient::StreamClient watch(base_url, "/pkg.Service/Watch");
//   pkg::Event event;
//   auto st = watch.Call(request, &event, [&](const google::protobuf::Message&) {
//     Show(event);
//     return base::Status();  // an error here ends the call with it
//   }, scope);                // cancelling scope ends the call with Canceled
//
// A stream that ends without a status is an error ("internal: gRPC protocol
// error: no Grpc-Status trailer"), also after messages; one cut off within a
// frame is "invalid_argument: gRPC protocol error: truncated frame". A stream
// has no call time limit (Options::call_timeout applies to unary calls only):
// it runs until the server ends it, its callback fails, or it is cancelled.
//
// Thread-safety: clients are immutable after construction; Call may run on
// several threads at once. Calls block the calling thread; a stream's
// callback runs on it.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/headers.h"

namespace rpcclient {

// What an interceptor sees of a call before it goes out.
struct Request {
  std::string procedure;  // "/pkg.Service/Method"
  std::string url;        // base URL + procedure
  http::Headers headers;  // set by interceptors, sent after the protocol headers
  const google::protobuf::Message* message = nullptr;
};

// One step of the call chain: sends the request (or passes it on) and fills
// `response` (for a stream: the message each frame is decoded into).
using UnaryFunc =
    std::function<base::Status(Request& request, google::protobuf::Message* response)>;
// Wraps the next step of the chain; the first interceptor of a list runs first.
using UnaryInterceptor = std::function<UnaryFunc(UnaryFunc next)>;

struct Options {
  std::vector<UnaryInterceptor> interceptors{};
  std::string user_agent = "wukd-rpcclient/0.1";
  // Time to establish the connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Time for the whole unary call, connection included.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(60)};
  // Cancelling this scope ends the calls in flight at once, and every later
  // one, with code Canceled.
  // Null: nothing cancels.
  base::Context::Ptr cancel{};
};

class UnaryClient {
 public:
  UnaryClient(std::string base_url, std::string procedure, Options options = {});

  // Sends `request`, decodes the answer into `response`.
  base::Status Call(const google::protobuf::Message& request,
                    google::protobuf::Message* response) const;

  const std::string& url() const { return url_; }

 private:
  std::string procedure_;
  std::string url_;
  std::optional<base::Error> url_error_;    // set when url_ does not parse
  std::shared_ptr<const Options> options_;  // shared with the innermost step
  UnaryFunc chain_;
};

class StreamClient {
 public:
  // Called on the calling thread with each message of the answer (the
  // `response` of Call, decoded afresh); an error ends the call with it.
  using OnMessage = std::function<base::Status(const google::protobuf::Message& message)>;

  StreamClient(std::string base_url, std::string procedure, Options options = {});

  // Sends `request` and reads the answer's messages one by one into
  // `response`, calling on_message after each. Returns the status of the
  // trailer frame. Cancelling `cancel` (besides Options::cancel; null:
  // nothing more) ends the call with code Canceled.
  base::Status Call(const google::protobuf::Message& request, google::protobuf::Message* response,
                    const OnMessage& on_message, const base::Context::Ptr& cancel = nullptr) const;

  const std::string& url() const { return url_; }

 private:
  std::string procedure_;
  std::string url_;
  std::optional<base::Error> url_error_;  // set when url_ does not parse
  std::shared_ptr<const Options> options_;
};

// The code's name in the client's error texts: "canceled", "unknown", ...,
// "unauthenticated"; "code_<n>" for numbers outside 1..16.
std::string ErrorCodeName(base::Code code);

// The error of a failed call: text "name: message", or the name alone.
base::Error StatusError(base::Code code, std::string_view message);

// The gRPC code the gRPC HTTP mapping gives an HTTP status that carries no
// gRPC status: 400 internal, 401 unauthenticated, 403 permission_denied, 404
// unimplemented, 429/502/503/504 unavailable, others unknown.
base::Code CodeForHTTPStatus(long http_status);

}  // namespace rpcclient
