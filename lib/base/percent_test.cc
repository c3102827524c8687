/*
 * Checks encoding, decoding and the round trip over all 256 byte values, with malformed escapes
 * passed through.
 */
#include "lib/base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Rejecting "%" matters for the round trip: a kept "%41" in the input would come back as "A".
bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; }

TEST(PercentTest, EncodeKeepsWhatThePredicateKeeps) {
  EXPECT_EQ(PercentEncode("a %\t\x7f~\xff", Printable), "a %25%09%7F~%FF");
  EXPECT_EQ(PercentEncode("", Printable), "");
  EXPECT_EQ(PercentEncode("a/b", [](unsigned char) { return false; }), "%61%2F%62");
}

TEST(PercentTest, DecodeReadsEveryByteBack) {
  std::string all;
  // The counter is an int because an unsigned char would wrap before reaching 256 and the loop
  // would not end.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(PercentDecode(PercentEncode(all, Printable)), all);
  EXPECT_EQ(PercentDecode(PercentEncode(all, [](unsigned char) { return false; })), all);
}

TEST(PercentTest, DecodeLeavesWhatIsNoEscape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"not%20now", "not now"}, {"%2f%2F", "//"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz", "%zz"},           {"%%41", "%A"},   {"a%41%", "aA%"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
