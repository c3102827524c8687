/*
 * Writes and reads the five-byte header in front of a message, shifting bytes by hand so the
 * result doesn't depend on the host's byte order.
 */
#include "lib/rpc/frame.h"

namespace rpc {

std::string EncodeFrame(uint8_t flags, std::string_view message) {
  std::string out;
  out.reserve(kFrameHeaderSize + message.size());
  uint32_t n = static_cast<uint32_t>(message.size());
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

std::optional<FrameHeader> ReadFrameHeader(std::string_view data) {
  if (data.size() < kFrameHeaderSize) return std::nullopt;
  // Goes through unsigned char because plain char may be signed: 0x80 would widen to 0xffffff80
  // and overwrite the higher length bytes.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  return FrameHeader{static_cast<uint8_t>(data[0]),
                     (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4)};
}

}  // namespace rpc
