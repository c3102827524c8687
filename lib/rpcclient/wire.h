// The gRPC-Web wire form of one unary call, without any transport: the
// request frame, and the reading of an HTTP response (status line, headers,
// body of frames) into a message or a call error. Pure functions, safe from
// any thread. Used by UnaryClient; tests feed it hand-made responses.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace rpcclient::wire {

// Flag byte 0x00, the 4-byte big-endian length, the message bytes.
std::string EncodeFrame(std::string_view message);

// An HTTP response as received. Header names keep the case they came in.
struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, as sent (may be empty)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Reads a unary gRPC-Web response into `message`. Errors are the call errors
// of StatusError ("unauthenticated: HTTP status 401 Unauthorized", ...).
base::Status DecodeUnaryResponse(const Response& response, google::protobuf::Message* message);


}  // namespace rpcclient::wire
