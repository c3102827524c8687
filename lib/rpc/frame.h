// The length-prefixed message frame of gRPC and gRPC-Web bodies: one flag
// byte, the message length as 4 bytes big-endian, the message. Flag bit 0
// marks a compressed message; gRPC-Web marks its trailer frame with 0x80.
// The one frame encoder of the server core, the gRPC-Web wrapper and the
// gRPC-Web client.
//
//   std::string body = rpc::EncodeFrame(0, message);
//   if (auto h = rpc::ReadFrameHeader(body)) ... h->length ...
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rpc {

inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr uint8_t kFrameCompressed = 0x01;
inline constexpr uint8_t kFrameTrailer = 0x80;

// Flag byte, 4-byte big-endian length, message.
std::string EncodeFrame(uint8_t flags, std::string_view message);

struct FrameHeader {
  uint8_t flags = 0;
  uint32_t length = 0;  // of the message that follows the header
};

// The header at the start of data; nullopt when data is shorter than a
// header. The message itself may be cut short: callers compare length with
// what follows.
std::optional<FrameHeader> ReadFrameHeader(std::string_view data);

}  // namespace rpc
