// The gRPC-Web wire form of one unary call, without any transport: the
// reading of an HTTP response (status line, headers, body of frames) into a
// message or a call error; the request frame is rpc::EncodeFrame's. Pure
// functions, safe from any thread. Used by UnaryClient; tests feed it
// hand-made responses.
#pragma once

#include <google/protobuf/message.h>

#include <string>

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

}  // namespace rpcclient::wire
