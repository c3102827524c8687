// The gRPC wire encodings a unary server needs: the grpc-timeout header, call
// metadata from request headers, the first message frame of a request body
// (frames themselves: frame.h), the percent-encoded grpc-message trailer, and
// the status an error becomes.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/rpc/call.h"
#include "lib/rpc/frame.h"

namespace rpc {

// The default limit on a received message, as in the common gRPC libraries.
inline constexpr size_t kDefaultMaxReceiveMessageSize = 4 * 1024 * 1024;

// A grpc-timeout value: at most 8 digits and one unit of H, M, S, m, u, n.
// Hours that would overflow are clamped.
base::Result<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// Call metadata from request headers: names lower-cased, transport and gRPC
// protocol headers left out (user-agent and :authority kept), "-bin" values
// split on "," and base64-decoded (padded or unpadded). The error is the
// whole text of the plain-text answer
// ("malformed binary metadata %q in header %q: %v").
base::Result<Metadata> MetadataFromHeaders(const http::Headers& headers);

// One frame of a gRPC body: the flag byte, then the message.
struct Frame {
  uint8_t flags = 0;
  std::string_view message;
};

// The first frame of `body`. A frame longer than `max_size` fails with
// ResourceExhausted; a body that ends inside a frame, or holds none, fails
// with Internal.
base::Result<Frame> ReadFirstFrame(std::string_view body, size_t max_size);

// grpc-message encoding: bytes outside 0x20..0x7E and "%" become "%XX"
// (base::PercentDecode reads it back). A message whose encoding passes
// kMaxGrpcMessageBytes is cut between characters and ends in an encoded
// "…": gRPC clients refuse metadata past 8 KiB by default, and a header
// block past 64 KiB cannot be sent at all, so an overlong message would
// leave the call without an answer.
inline constexpr size_t kMaxGrpcMessageBytes = 6 * 1024;
std::string EncodeGrpcMessage(std::string_view message);

// The status a handler's error becomes: the error's own code when it was made
// as a status; DeadlineExceeded or Canceled for the context errors followed
// through their wraps; Unknown otherwise. The message is the error's text.
struct CallStatus {
  base::Code code = base::Code::kOk;
  std::string message;
};
CallStatus StatusFromError(const base::Error& err);

// Whether `content_type` is "application/grpc" alone or followed by "+" or ";".
bool IsGrpcContentType(std::string_view content_type);

}  // namespace rpc
