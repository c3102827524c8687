/*
 * Checks the decoder against a table of boundary values, then the two functions that work on whole
 * texts. The shortening test uses DecodeRune to confirm that its output is still valid UTF-8, so a
 * decoder fault can show up there as well.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// The valid rows sit at the edges of each length (0x7f and 0x80, 0x7ff and 0x800, 0xffff and
// 0x10000) and on both sides of the surrogate range. The NUL row passes its length explicitly
// because a plain literal would end at the zero byte.
TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    size_t len;  // 0: not a valid sequence
    uint32_t rune;
  } cases[] = {
      {"a", 1, 'a'},
      {std::string("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9x", 2, 0xe9},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      // Not valid:
      {"\x80", 0, 0},                  // continuation byte first
      {"\xbf", 0, 0},                  //
      {"\xc0\x80", 0, 0},              // overlong NUL
      {"\xc1\xbf", 0, 0},              // overlong
      {"\xe0\x9f\xbf", 0, 0},          // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong U+FFFF
      {"\xed\xa0\x80", 0, 0},          // surrogate U+D800
      {"\xed\xbf\xbf", 0, 0},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},      //
      {"\xf8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\xff", 0, 0},                  //
      {"\xc3", 0, 0},                  // truncated
      {"\xe2\x80", 0, 0},              //
      {"\xf0\x90\x80", 0, 0},          //
      {"\xc3(", 0, 0},                 // bad continuation
      {"\xe2\x28\xa1", 0, 0},          //
  };
  for (const auto& c : cases) {
    uint32_t rune = 0xdeadbeef;
    EXPECT_EQ(DecodeRune(c.in, 0, rune), c.len) << testing::PrintToString(c.in);
    // On failure rune may be untouched or hold a partly built value, so it is compared only for
    // valid sequences.
    if (c.len != 0) {
      EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.in);
    }
  }
  // A sequence inside a longer text, and one cut off by the text's end.
  uint32_t rune;
  EXPECT_EQ(DecodeRune("ab\xc3\xa9", 2, rune), 2u);
  EXPECT_EQ(rune, 0xe9u);
  // The view stops before the final a9 although that byte is there in memory, so this passes only
  // if the decoder respects the view's size.
  EXPECT_EQ(DecodeRune(std::string_view("ab\xc3\xa9", 3), 2, rune), 0u);
}

TEST(Utf8Test, RuneCountCountsCharactersAndInvalidBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("caf\xc3\xa9"), 4u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  // A truncated three-byte sequence counts once per byte: e4 fails for want of a third byte, then
  // b8 fails as a continuation byte with no start.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
}

TEST(Utf8Test, ShortenMiddleKeepsStartAndEndBetweenCharacters) {
  // 8 + 600 + 9 = 617 bytes, longer than both 100 and 512, so both limits force a cut.
  const std::string long_ascii = "/home/u/" + std::string(600, 'a') + "/data.bag";
  const std::string long_wide = "/" + std::string(300, 'x') + [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\u00e9";  // two bytes each
    return s;
  }();
  struct Case {
    std::string in;
    size_t max;
  };
  for (const Case& c : {Case{"short", 100}, Case{long_ascii, 100}, Case{long_ascii, 512},
                        Case{long_wide, 101}, Case{long_wide, 512}, Case{long_ascii, 2}}) {
    std::string out = ShortenMiddle(c.in, c.max);
    EXPECT_LE(out.size(), c.max) << c.in.size();
    if (c.in.size() <= c.max) {
      EXPECT_EQ(out, c.in);
      continue;
    }
    // Below four bytes there is no room for text around the three-byte ellipsis, so only the size
    // bound is checked.
    if (c.max < 4) continue;
    // Valid UTF-8 throughout: every character decodes.
    for (size_t i = 0; i < out.size();) {
      uint32_t r;
      size_t n = DecodeRune(out, i, r);
      ASSERT_GT(n, 0u) << "cut inside a character at " << i;
      i += n;
    }
    // None of the inputs contains an ellipsis, so the first one found is the one inserted, and the
    // text on either side must match the input's start and end.
    size_t dots = out.find("\u2026");
    ASSERT_NE(dots, std::string::npos);
    EXPECT_TRUE(c.in.starts_with(out.substr(0, dots)));
    EXPECT_TRUE(c.in.ends_with(out.substr(dots + 3)));
    EXPECT_GE(out.size() + 8, c.max);  // only what the character boundaries took
  }
  EXPECT_TRUE(ShortenMiddle(long_ascii, 100).ends_with("aaa/data.bag"));
}

}  // namespace
}  // namespace base
