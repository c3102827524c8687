/*
 * Pins the exact bytes of encoded frames and the headers read back from whole, short and truncated
 * input.
 */
#include "lib/rpc/frame.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(FrameTest, Encode) {
  // Explicit lengths keep the zero bytes, at which a plain literal would end the string.
  EXPECT_EQ(EncodeFrame(0, std::string("\x0a\x04\x08\x80\xf5\x24", 6)),
            std::string("\x00\x00\x00\x00\x06\x0a\x04\x08\x80\xf5\x24", 11));
  EXPECT_EQ(EncodeFrame(0, ""), std::string(5, '\0'));
  // The trailer text is 16 bytes with its CRLF, hence 0x10 in the length and 21 in total.
  EXPECT_EQ(EncodeFrame(kFrameTrailer, "grpc-status: 0\r\n"),
            std::string("\x80\x00\x00\x00\x10grpc-status: 0\r\n", 21));
  // The length is big-endian over all four bytes.
  std::string big = EncodeFrame(kFrameCompressed, std::string(0x012345, 'x'));
  // 0x012345 has a different value in each byte, so a swapped order would show.
  EXPECT_EQ(big.substr(0, 5), std::string("\x01\x00\x01\x23\x45", 5));
  EXPECT_EQ(big.size(), 5u + 0x012345);
}

TEST(FrameTest, ReadHeader) {
  // In the table, "abc" is a separate literal because the \x03 escape would otherwise take its
  // letters as hex digits.
  struct Case {
    std::string data;
    std::optional<FrameHeader> want;
  } cases[] = {
      {"", std::nullopt},
      {std::string("\x00\x00\x00\x00", 4), std::nullopt},
      {std::string("\x00\x00\x00\x00\x00", 5), FrameHeader{0, 0}},
      {std::string("\x80\x00\x00\x00\x03"
                   "abc",
                   8),
       FrameHeader{0x80, 3}},
      // A header whose message is cut short still reads.
      {std::string("\x01\x00\x01\x23\x45"
                   "x",
                   6),
       FrameHeader{1, 0x012345}},
      {std::string("\xff\xff\xff\xff\xff", 5), FrameHeader{0xff, 0xffffffff}},
  };
  for (const auto& c : cases) {
    auto got = ReadFrameHeader(c.data);
    // Fatal on mismatch, so the dereferences of `want` below are reached only when both sides hold
    // a header.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << testing::PrintToString(c.data);
    if (!got) continue;
    EXPECT_EQ(got->flags, c.want->flags) << testing::PrintToString(c.data);
    EXPECT_EQ(got->length, c.want->length) << testing::PrintToString(c.data);
  }
}

}  // namespace
}  // namespace rpc
