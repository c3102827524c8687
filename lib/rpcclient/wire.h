// The gRPC-Web wire form of a call, without any transport: the reading of an
// HTTP response (status line, headers, body of frames) into messages and the
// call's status; the request frame is rpc::EncodeFrame's. Used by
// UnaryClient and StreamClient; tests feed it hand-made responses.
//
// Thread-safety: DecodeUnaryResponse is a pure function, safe from any
// thread; a FrameReader belongs to one call and one thread at a time.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/headers.h"

namespace rpcclient::wire {

// An HTTP response as received. Header names keep the case they came in.
struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, as sent (may be empty)
  http::Headers headers;
  std::string body;
};

// Reads a unary gRPC-Web response into `message`. Errors are the call errors
// of StatusError ("unauthenticated: HTTP status 401 Unauthorized", ...).
base::Status DecodeUnaryResponse(const Response& response, google::protobuf::Message* message);

// Reads the frames of a response body as its bytes arrive:
//
//   FrameReader r;
//   if (auto st = r.Start(head); !st) ...         // status line and headers
//   r.Feed(bytes, on_message) ...                  // as often as bytes come
//   base::Status call = r.Finish(head.headers);    // once the body has ended
//
// Every data frame is handed to on_message as soon as it is complete
// (decompressed); the trailer frame ends the reading and gives the status.
class FrameReader {
 public:
  using OnMessage = std::function<base::Status(std::string_view message)>;

  // Checks the HTTP status and the response encoding of `head` (its body is
  // not read).
  base::Status Start(const Response& head);
  // Reads `data`, the next bytes of the body. An error (a malformed frame or
  // one of on_message) ends the call: Feed must not be called again.
  base::Status Feed(std::string_view data, const OnMessage& on_message);
  // The call's status once the body has ended: the trailer frame's, else the
  // one in `headers` (a headers-only answer), else a protocol error; a body
  // cut short within a frame is a protocol error too.
  base::Status Finish(const http::Headers& headers) const;
  // Whether the trailer frame has been read.
  bool done() const { return trailer_.has_value(); }

 private:
  bool gzip_ = false;
  std::string pending_;  // bytes of a frame not yet complete
  std::optional<http::Headers> trailer_;
};

}  // namespace rpcclient::wire
