/*
 * Makes unary and streaming gRPC-Web calls over libcurl. A client checks its URL once, when built,
 * and each Call returns that error before doing anything else. Otherwise the request passes
 * through the interceptors to send or sendStream, which both use perform to validate the headers,
 * frame the message and run the transfer with an Exchange as its handler. A unary answer is
 * collected and decoded afterwards, while a stream's messages reach the callback during the
 * transfer and its final status is settled at the end.
 */
#include "lib/rpcclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/format.h"
#include "lib/curl/transfer.h"
#include "lib/rpc/frame.h"
#include "lib/rpcclient/wire.h"

namespace rpcclient {
namespace {

using base::Code;

// RFC 9110 token characters, the only ones a header name may hold.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating zero of its string, so a NUL byte would count as a token
  // character without the second test.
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
    // Read as unsigned so that bytes from 0x80 up pass; as signed chars they would be negative and
    // fall under 0x20. Tab, CR and LF are all refused, so a value cannot start a new header line.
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
  // Tested ahead of the parser so that a forgotten scheme gets a message saying how to correct the
  // base URL.
  if (url.find("://") == std::string::npos) {
    return StatusError(Code::kUnavailable,
                       "the URL has no scheme: the base URL must start with http:// or https://");
  }
  // The smart pointer releases the URL handle on each of the returns below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return StatusError(Code::kUnavailable, base::Sprintf("parse URL: %s", curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return StatusError(Code::kUnavailable, "parse URL: no scheme");
  }
  // libcurl allocates the scheme string, so it is copied and freed before any further return.
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return StatusError(Code::kUnavailable,
                       base::Sprintf("unsupported protocol scheme %q: use http:// or https://", s));
  }
  return std::nullopt;
}

// One call's HTTP exchange: sends the request frame and reads the answer. A
// unary call keeps the whole body; a stream hands each message on as its
// frame completes.
class Exchange : public curl::Handler {
 public:
  // `on_message` null: a unary call.
  explicit Exchange(const wire::FrameReader::OnMessage* on_message) : on_message_(on_message) {}

  // Hands out the next part of body_out and moves sent_ forward; once everything has been read it
  // returns 0.
  base::Result<size_t> ReadBody(char* buf, size_t size) override {
    size_t len = std::min(size, body_out.size() - sent_);
    std::memcpy(buf, body_out.data() + sent_, len);
    sent_ += len;
    return len;
  }
  bool SeekBody(int64_t offset) override {
    // The sign is tested before the cast, which would turn a negative offset into a huge one. An
    // offset equal to the size is allowed and leaves nothing to send.
    if (offset < 0 || static_cast<uint64_t>(offset) > body_out.size()) return false;
    sent_ = static_cast<size_t>(offset);
    return true;
  }
  base::Status OnHead(const curl::Response& head) override {
    response.status = head.status;
    response.reason = head.reason;
    response.headers = head.headers;
    // A stream's reader has to see the status and headers before the first body bytes reach Feed.
    // An error from here is what perform returns as the handler's error.
    return on_message_ ? reader.Start(response) : base::Status();
  }
  base::Status OnBody(std::string_view data) override {
    if (!on_message_) {
      response.body.append(data);
      return {};
    }
    return reader.Feed(data, *on_message_);
  }

  std::string body_out;  // the request body
  wire::Response response;
  wire::FrameReader reader;

 private:
  // Not owned: the callback has to outlive the exchange.
  const wire::FrameReader::OnMessage* on_message_;
  size_t sent_ = 0;
};

base::Error canceledError() { return StatusError(Code::kCanceled, "context canceled"); }

// Sends the request and reads the answer into `x`. `call_timeout` zero: no
// limit.
base::Status perform(const Options& options, const Request& request, Exchange& x,
                     std::chrono::milliseconds call_timeout,
                     std::vector<base::Context::Ptr> cancel) {
  if (auto st = checkHeaders(request.headers); !st) return st;
  // Checked before encoding, so a call that is already canceled sends nothing.
  if (curl::AnyCanceled(cancel)) return std::unexpected(canceledError());

  std::string message;
  if (!request.message->SerializeToString(&message)) {
    return std::unexpected(StatusError(Code::kInternal, "cannot encode the request message"));
  }
  // Has to be set before the transfer starts, because ReadBody draws from it. The flag byte 0
  // marks an uncompressed message.
  x.body_out = rpc::EncodeFrame(0, message);

  // Accept-Encoding asks for a body that is not compressed as a whole, so the frame boundaries can
  // be read directly; gzip is offered for single messages through the gRPC header instead.
  http::Headers headers{{"Content-Type", "application/grpc-web+proto"},
                        {"Accept-Encoding", "identity"},
                        {"Grpc-Accept-Encoding", "gzip"}};
  for (const auto& [name, value] : request.headers.list()) headers.Add(name, value);

  // The trust variables are read at every call, so that a change applies to
  // the next one.
  curl::Result r =
      curl::Perform({.method = "POST",
                     .url = request.url,
                     .headers = std::move(headers),
                     .protocols = "http,https",
                     .http2 = true,
                     .user_agent = options.user_agent,
                     .has_body = true,
                     .limits = {.connect = options.connect_timeout, .total = call_timeout},
                     .cancel = std::move(cancel)},
                    x);
  // kOk means that the exchange completed, not that the call succeeded: the callers still have to
  // take the gRPC status from the answer. A handler error is passed on unchanged, so a status
  // returned by a stream's callback reaches the caller as it was, and ends without a case of their
  // own become Unavailable.
  switch (r.end) {
    case curl::End::kOk:
      return {};
    case curl::End::kCanceled:
      return std::unexpected(canceledError());
    case curl::End::kHandler:
      return std::unexpected(*r.handler_error);
    case curl::End::kTimedOut:
      return std::unexpected(
          StatusError(Code::kDeadlineExceeded,
                      base::Sprintf("the call took longer than %dms", call_timeout.count())));
    case curl::End::kConnectTimedOut:
      return std::unexpected(StatusError(Code::kDeadlineExceeded, r.error));
    default:
      return std::unexpected(StatusError(Code::kUnavailable, r.error));
  }
}

// The innermost step of a unary call.
base::Status send(const Options& options, Request& request, google::protobuf::Message* response) {
  // Without a callback the exchange keeps the whole body, which is decoded once the transfer is
  // over.
  Exchange x(nullptr);
  if (auto st = perform(options, request, x, options.call_timeout, {options.cancel}); !st) {
    return st;
  }
  return wire::DecodeUnaryResponse(x.response, response);
}

// The innermost step of a streaming call.
base::Status sendStream(const Options& options, const base::Context::Ptr& call_cancel,
                        const StreamClient::OnMessage& on_message, Request& request,
                        google::protobuf::Message* response) {
  // Runs once per message and reuses the caller's `response`, so a callback must copy whatever it
  // wants to keep past its return. Its error stops the stream.
  wire::FrameReader::OnMessage decode = [&](std::string_view m) -> base::Status {
    response->Clear();
    if (!response->ParseFromArray(m.data(), static_cast<int>(m.size()))) {
      return std::unexpected(StatusError(
          Code::kInvalidArgument,
          base::Sprintf("gRPC protocol error: cannot decode %s", response->GetTypeName())));
    }
    return on_message(*response);
  };
  // `decode` is declared before `x` because the exchange keeps a pointer to it.
  Exchange x(&decode);
  // Zero lifts the total time limit, since a stream may stay open indefinitely; the connect
  // timeout still applies. Either the client-wide or the per-call context can cancel it.
  if (auto st =
          perform(options, request, x, std::chrono::milliseconds(0), {options.cancel, call_cancel});
      !st) {
    return st;
  }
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
  // The first table entry keeps the index equal to the code, but 0 is not looked up: it gives
  // "code_0", just as 17 gives "code_17".
  if (n >= 1 && n < static_cast<int>(kNames.size())) return kNames[n];
  return "code_" + std::to_string(n);
}

// The name is put in front of the text, as in "unavailable: parse URL: no scheme"; an empty
// message leaves the name alone, without a colon.
base::Error StatusError(Code code, std::string_view message) {
  std::string text = ErrorCodeName(code);
  if (!message.empty()) text.append(": ").append(message);
  return base::Error::Status(code, std::move(text));
}

// For answers where the HTTP status is all there is to go by. 404 means that the server does not
// know the method's path, hence Unimplemented; statuses not listed, 500 among them, become
// Unknown.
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

// Each of procedure_, url_ and url_error_ is built from the one before, so the class has to
// declare them in this order. The base URL and the procedure are joined as they are, with no slash
// added.
UnaryClient::UnaryClient(std::string base_url, std::string procedure, Options options)
    : procedure_(std::move(procedure)),
      url_(base_url + procedure_),
      url_error_(checkURL(url_)),
      options_(std::make_shared<const Options>(std::move(options))) {
  // Captures the shared options and not `this`, so the chain stays valid if the client object is
  // copied or moved.
  UnaryFunc step = [opts = options_](Request& request, google::protobuf::Message* response) {
    return send(*opts, request, response);
  };
  // Wrapping goes from last to first so that the first interceptor ends up outermost: for {A, B}
  // the step becomes B(send) and then A(B(send)), and A sees the request first.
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

// Unlike the unary client, this builds the chain anew for each call, because the innermost step
// depends on this call's callback and cancel context.
base::Status StreamClient::Call(const google::protobuf::Message& request,
                                google::protobuf::Message* response, const OnMessage& on_message,
                                const base::Context::Ptr& cancel) const {
  if (url_error_) return std::unexpected(*url_error_);
  // The references are valid only until Call returns, so an interceptor must not keep the step and
  // run it later.
  UnaryFunc step = [this, &cancel, &on_message](Request& r, google::protobuf::Message* resp) {
    return sendStream(*options_, cancel, on_message, r, resp);
  };
  for (auto it = options_->interceptors.rbegin(); it != options_->interceptors.rend(); ++it) {
    step = (*it)(std::move(step));
  }
  // The headers start empty and are the interceptors' to fill; perform checks them after the whole
  // chain has run. The message is borrowed from the caller.
  Request r{.procedure = procedure_, .url = url_, .headers = {}, .message = &request};
  return step(r, response);
}

base::Status UnaryClient::Call(const google::protobuf::Message& request,
                               google::protobuf::Message* response) const {
  if (url_error_) return std::unexpected(*url_error_);
  Request r{.procedure = procedure_, .url = url_, .headers = {}, .message = &request};
  // Reuses the chain built in the constructor; what belongs to this call travels in `r` and
  // `response`.
  return chain_(r, response);
}

}  // namespace rpcclient
