/*
 * Pins the exact stored text of keys, parts, percentages and sizes, then checks what the parsers
 * accept and refuse. Expected strings are spelled out byte for byte, because records already in a
 * store must stay readable. Each test calls the functions directly and needs no store or fixture.
 */
#include "pkg/storage/records.h"

#include <gtest/gtest.h>

namespace wukd::storage {
namespace {

TEST(Keys, PathIsInsertedUnchanged) {
  // The doubled slash, the space and the "./" would not all survive path cleaning, so any
  // normalising of the path shows up here.
  const std::string p = "/data//a b/./f.bin";
  EXPECT_EQ(keyUploadState(p), "STORE-KEY-UPLOAD-STATE-/data//a b/./f.bin");
  EXPECT_EQ(keyPercent(p), "STORE-KEY-PERCENT-/data//a b/./f.bin");
  EXPECT_EQ(keyUploadId(p), "STORE-KEY-UPLOAD-ID-/data//a b/./f.bin");
  EXPECT_EQ(keyUploadedSize(p), "STORE-KEY-UPLOADED-SIZE-/data//a b/./f.bin");
  EXPECT_EQ(keyParts(p), "STORE-KEY-PARTS-/data//a b/./f.bin");
  EXPECT_EQ(keyFileSize(p), "STORE-KEY-FILE-SIZE-/data//a b/./f.bin");
  EXPECT_EQ(keyFileSha256(p), "STORE-KEY-FILE-SHA256-/data//a b/./f.bin");
  EXPECT_EQ(keyUploadState(""), "STORE-KEY-UPLOAD-STATE-");
  // A path containing a percent sign is not a template.
  EXPECT_EQ(keyParts("/x/%s%d"), "STORE-KEY-PARTS-/x/%s%d");
}

TEST(PartsJSON, CompactWithMembersInOrder) {
  // Part 3 stands before part 1 on purpose: the encoder keeps the caller's order and does not sort
  // by number.
  completedParts parts = {{3, "abc", "", "", "", ""}, {1, "d41d8cd9", "c1", "c2", "s1", "s2"}};
  EXPECT_EQ(EncodeParts(parts),
            R"([{"PartNumber":3,"ETag":"abc","ChecksumCRC32":"","ChecksumCRC32C":"",)"
            R"("ChecksumSHA1":"","ChecksumSHA256":""},)"
            R"({"PartNumber":1,"ETag":"d41d8cd9","ChecksumCRC32":"c1","ChecksumCRC32C":"c2",)"
            R"("ChecksumSHA1":"s1","ChecksumSHA256":"s2"}])");
  EXPECT_EQ(EncodeParts({}), "[]");
}

// Each input travels as an ETag through EncodeParts, since the escaping function is local to
// records.cc.
TEST(PartsJSON, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"/+=", R"("/+=")"},
  };
  for (const auto& c : cases) {
    std::string json = EncodeParts({{1, c.in, "", "", "", ""}});
    // c.want already carries its own quotes, so it is spliced in as a complete JSON value.
    std::string want = R"([{"PartNumber":1,"ETag":)" + c.want +
                       R"(,"ChecksumCRC32":"","ChecksumCRC32C":"","ChecksumSHA1":"",)"
                       R"("ChecksumSHA256":""}])";
    EXPECT_EQ(json, want) << c.in;
  }
}

TEST(PartsJSON, RoundTrip) {
  completedParts parts = {{2, "<&>\"x\"", "a", "b", "c", "d"}, {1, "e", "", "", "", ""}};
  auto back = ParseParts(EncodeParts(parts));
  // ASSERT rather than EXPECT: the next line dereferences the result, which must not happen on an
  // error.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, parts);
}

TEST(PartsJSON, ParseToleratesMissingAndUnknownMembers) {
  // "Size" is skipped, and the empty object still yields a part, hence three elements.
  auto r = ParseParts(R"([{"ETag":"x","Size":5},{"PartNumber":7},{}])");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (completedPart{0, "x", "", "", "", ""}));
  EXPECT_EQ((*r)[1].PartNumber, 7);
  EXPECT_EQ((*r)[2], completedPart{});
  auto null = ParseParts("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());
}

// Covers each stage of refusal: broken syntax, a top level that is no array, an element that is no
// object, and members of the wrong type. The last text has a valid list followed by leftovers.
TEST(PartsJSON, ParseRejectsWhatIsNotAPartList) {
  for (std::string_view bad :
       {"", "not json", "{", "{}", "1", R"(["x"])", R"([{"PartNumber":"1"}])",
        R"([{"PartNumber":1.5}])", R"([{"ETag":5}])", R"([{"PartNumber":1}] trailing)"}) {
    EXPECT_FALSE(ParseParts(bad)) << bad;
  }
}

TEST(Percent, ShortestPlainText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{100, "100"},   {0, "0"},         {12.5, "12.5"},   {33.33, "33.33"},
               {0.01, "0.01"}, {99.99, "99.99"}, {1e-5, "0.00001"}};
  // The 1e-5 case shows that small values are written out in digits, without an exponent.
  for (const auto& c : cases) EXPECT_EQ(PercentText(c.v), c.want) << c.v;
}

TEST(Percent, Parse) {
  // Exact comparison works because the parser and the compiler both round 33.33 to the same
  // nearest double.
  EXPECT_EQ(ParsePercent("33.33"), 33.33);
  EXPECT_EQ(ParsePercent("100"), 100.0);
  EXPECT_EQ(ParsePercent("1e2"), 100.0);
  EXPECT_EQ(ParsePercent("+5"), 5.0);
  // Spaces are refused on either side, since from_chars skips no leading blanks and the whole text
  // must be consumed.
  for (std::string_view bad : {"", "abc", "12%", " 1", "1 ", "+-1", "1e999"}) {
    EXPECT_EQ(ParsePercent(bad), std::nullopt) << bad;
  }
}

TEST(Size, TextAndParse) {
  EXPECT_EQ(SizeText(0), "0");
  // 5368709120 is 5 * 2^30, which does not fit in 32 bits.
  EXPECT_EQ(SizeText(5368709120), "5368709120");
  EXPECT_EQ(ParseSize("16777216"), 16777216);
  EXPECT_EQ(ParseSize("-3"), -3);
  // The largest value passes, and the list below holds that value plus one, which must fail
  // instead of wrapping.
  EXPECT_EQ(ParseSize("9223372036854775807"), INT64_MAX);
  for (std::string_view bad : {"", "x", "1.5", "9223372036854775808", "0x10", "12 "}) {
    EXPECT_EQ(ParseSize(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace wukd::storage
