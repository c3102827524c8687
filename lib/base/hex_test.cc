/*
 * Checks both ways of producing hexadecimal text: whole byte sequences, and numbers cut or padded
 * to a given digit count. The byte cases include zero and values above 0x7f, where a signed char
 * would be negative.
 */
#include "lib/base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(HexTest, Encode) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  // SHA-256 of "abc", as openssl dgst prints it.
  const unsigned char digest[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                  0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                  0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // This goes through the pointer overload: 32 bytes in, 64 digits out.
  EXPECT_EQ(HexEncode(digest, sizeof digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HexTest, AppendDigits) {
  struct Case {
    uint64_t v;
    int digits;
    HexCase letters;
    std::string want;
  } cases[] = {
      {0x0, 2, HexCase::kLower, "00"},
      {0xab, 2, HexCase::kLower, "ab"},
      {0xab, 2, HexCase::kUpper, "AB"},
      {0xe9, 4, HexCase::kLower, "00e9"},
      {0x1f600, 8, HexCase::kLower, "0001f600"},
      {0x1f600, 2, HexCase::kLower, "00"},  // only the lowest digits
      {0xfedcba9876543210, 16, HexCase::kUpper, "FEDCBA9876543210"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the digits are added after existing text and do not replace it.
    std::string out = "x";
    AppendHex(out, c.v, c.digits, c.letters);
    EXPECT_EQ(out, "x" + c.want) << c.v << " " << c.digits;
  }
}

}  // namespace
}  // namespace base
