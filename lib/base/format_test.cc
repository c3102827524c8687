/*
 * Checks the exact strings the formatting helpers return, so a changed digit, escape or
 * placeholder fails a test. The cases sit on both sides of the exponent limits and cover the
 * verbs, quoting and integer lists.
 */
#include "lib/base/format.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FormatTest, FloatTextFollowsExponentRule) {
  struct Case { double in; const char* want; };
  // The edges are 123456 (decimal exponent 5, plain) against 1234567 (6, exponent form), and
  // 0.0001 (-4, plain) against 0.00001 (-5, exponent form).
  for (const Case& c : {Case{1234567, "1.234567e+06"}, Case{123456.7, "123456.7"},
                        Case{0.00001, "1e-05"}, Case{1e20, "1e+20"}, Case{0.081, "0.081"},
                        Case{42, "42"}, Case{123456, "123456"}, Case{0.0001, "0.0001"},
                        Case{100, "100"}, Case{-2.5, "-2.5"}, Case{1e-300, "1e-300"}}) {
    EXPECT_EQ(FloatText(c.in), c.want) << c.in;
  }
  // Widened to double, 0.081f would need more digits to read back, so these results depend on the
  // float overload.
  EXPECT_EQ(FloatText(0.081f), "0.081");
  EXPECT_EQ(FloatText(1.234f), "1.234");
}

TEST(FormatTest, PlainFloatTextNeverUsesExponent) {
  EXPECT_EQ(PlainFloatText(100), "100");
  EXPECT_EQ(PlainFloatText(12.34), "12.34");
  EXPECT_EQ(PlainFloatText(0.01), "0.01");
  EXPECT_EQ(PlainFloatText(1e7), "10000000");
}

TEST(FormatTest, Verbs) {
  EXPECT_EQ(Sprintf("Upload progress: %v%%", 12.5), "Upload progress: 12.5%");
  EXPECT_EQ(Sprintf("Part: %d already uploaded", 3), "Part: 3 already uploaded");
  EXPECT_EQ(Sprintf("%s=%v", std::string("k"), true), "k=true");
  EXPECT_EQ(Sprintf("err: %v", Error("boom")), "err: boom");
  EXPECT_EQ(Sprintf("unknown shorthand flag: %q in -%s", std::string("x"), "xy"),
            "unknown shorthand flag: \"x\" in -xy");
  // The first verb uses up the only argument, so the second writes the placeholder.
  EXPECT_EQ(Sprintf("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Sprintf("%v", nullptr), "<nil>");
  EXPECT_EQ(Sprintf("size %d", int64_t{-5}), "size -5");
}

TEST(FormatTest, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
}

TEST(FormatTest, IntListText) {
  EXPECT_EQ(IntListText({}), "[]");
  EXPECT_EQ(IntListText({1, 2, 3}), "[1 2 3]");
}

}  // namespace
}  // namespace base
