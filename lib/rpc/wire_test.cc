/*
 * Pins the edges of the wire helpers: accepted and refused forms, the clamping of timeouts, and
 * the exact size at which a status message is cut. Expected bytes are mostly written out
 * literally, and messages are also decoded again to check the round trip.
 */
#include "lib/rpc/wire.h"

#include <gtest/gtest.h>

#include "lib/base/percent.h"

namespace rpc {
namespace {

using std::chrono::nanoseconds;

TEST(ParseTimeout, EveryUnit) {
  const std::vector<std::pair<std::string, nanoseconds>> cases = {
      {"1H", std::chrono::hours(1)},           {"2M", std::chrono::minutes(2)},
      {"3S", std::chrono::seconds(3)},         {"4m", std::chrono::milliseconds(4)},
      {"5u", std::chrono::microseconds(5)},    {"6n", nanoseconds(6)},
      {"00000010S", std::chrono::seconds(10)}, {"0m", nanoseconds(0)},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseTimeout(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // 8 digits of hours overflow 64-bit nanoseconds: clamped.
  EXPECT_EQ(*ParseTimeout("99999999H"), nanoseconds::max());
  // Refused in turn for having no digits, for a unit that exists only in upper case, and for a
  // space where a digit must be.
  EXPECT_FALSE(ParseTimeout("S"));
  EXPECT_FALSE(ParseTimeout("1s"));
  EXPECT_FALSE(ParseTimeout(" 1S"));
}

TEST(GrpcContentType, BaseAloneOrWithPlusOrSemicolon) {
  EXPECT_TRUE(IsGrpcContentType("application/grpc"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc+json"));
  EXPECT_TRUE(IsGrpcContentType("application/grpc;charset=utf-8"));
  // Shares the whole base string, so only the check of the next character tells it apart.
  EXPECT_FALSE(IsGrpcContentType("application/grpc-web"));
  EXPECT_FALSE(IsGrpcContentType("application/grp"));
  EXPECT_FALSE(IsGrpcContentType("APPLICATION/GRPC"));
}

TEST(GrpcMessage, PercentEncodesOutsidePrintableAsciiAndPercent) {
  std::string raw = "a %\t\x7f~\xff";
  EXPECT_EQ(EncodeGrpcMessage(raw), "a %25%09%7F~%FF");
  EXPECT_EQ(base::PercentDecode(EncodeGrpcMessage(raw)), raw);
  // A stray percent sign decodes to itself.
  EXPECT_EQ(base::PercentDecode("100%"), "100%");
}

TEST(GrpcMessage, AnOverlongMessageIsCutBetweenCharacters) {
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\u00e9";  // six encoded bytes each
  for (const std::string& raw : {std::string(70000, 'a'), "stat /" + wide}) {
    std::string encoded = EncodeGrpcMessage(raw);
    EXPECT_LE(encoded.size(), kMaxGrpcMessageBytes);
    // The result must also not be cut far too short: the space left unused is smaller than one
    // encoded character.
    EXPECT_GT(encoded.size(), kMaxGrpcMessageBytes - 16);
    std::string decoded = base::PercentDecode(encoded);
    ASSERT_TRUE(decoded.ends_with("\u2026"));
    // The ellipsis is three bytes in UTF-8; what precedes it must be an unaltered start of the
    // input.
    EXPECT_TRUE(raw.starts_with(decoded.substr(0, decoded.size() - 3)));
  }
  // A message of exactly the limit passes uncut.
  std::string fits(kMaxGrpcMessageBytes, 'b');
  EXPECT_EQ(EncodeGrpcMessage(fits), fits);
}

TEST(Frame, EncodeThenRead) {
  std::string f = EncodeFrame(0x80, "abc");
  // The length is given because the literal contains zero bytes, and the literal is split so that
  // "abc" is not read as more hex digits of \x03.
  EXPECT_EQ(f, std::string("\x80\0\0\0\x03"
                           "abc",
                           8));
  std::string body = f + "trailing";
  auto got = ReadFirstFrame(body, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->flags, 0x80);
  EXPECT_EQ(got->message, "abc");
}

}  // namespace
}  // namespace rpc
