/*
 * Checks decoding and encoding against known texts, then against each other. A table drives the
 * standard alphabet through the three padding forms, while separate tests cover the URL alphabet
 * and the byte offset in error texts. The round trip relies on the decoder to judge the encoder,
 * so the fixed encodings before it guard against a mistake that both might share.
 */
#include "lib/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, URLAlphabetWithoutPadding) {
  // "-" and "w" are 62 and 48, together 12 bits, of which the top 8 are 0xfb.
  EXPECT_EQ(DecodeBase64("aGk_-w", Base64Form::kUnpadded, Base64Alphabet::kURL), "hi?\xfb");
  EXPECT_FALSE(DecodeBase64("aGk=", Base64Form::kUnpadded, Base64Alphabet::kURL));
  EXPECT_FALSE(DecodeBase64("aGk+", Base64Form::kUnpadded, Base64Alphabet::kURL));
  EXPECT_FALSE(DecodeBase64("a", Base64Form::kUnpadded, Base64Alphabet::kURL));
}

TEST(Base64, DecodesEachForm) {
  struct Case {
    std::string in;
    Base64Form form;
    std::optional<std::string> out;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"", Base64Form::kPadded, ""},
      {"aGk=", Base64Form::kPadded, "hi"},
      {"aGk", Base64Form::kPadded, std::nullopt},
      {"aGk", Base64Form::kUnpadded, "hi"},
      {"aGk=", Base64Form::kUnpadded, std::nullopt},
      {"aA==", Base64Form::kPadded, "h"},
      {"aA", Base64Form::kUnpadded, "h"},
      {"a", Base64Form::kUnpadded, std::nullopt},
      {"aGk=aGk=", Base64Form::kPadded, std::nullopt},
      {"aGk=aGk=", Base64Form::kPaddedChunks, "hihi"},
      {"AAAABQ==gAAAAA==", Base64Form::kPaddedChunks, std::string("\0\0\0\x05\x80\0\0\0", 8)},
      {"aG\r\nk=\n", Base64Form::kPadded, "hi"},
      {"a=Gk", Base64Form::kPadded, std::nullopt},
      {"aGk*", Base64Form::kPadded, std::nullopt},
      {"aGk_", Base64Form::kUnpadded, std::nullopt},  // URL alphabet is not standard
      {"aGk===", Base64Form::kPaddedChunks, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in, c.form);
    // An expected empty string still counts as a value here; only nullopt asks for an error.
    if (c.out) {
      // ASSERT leaves the test before *got could be read without a value. The message is built
      // only on failure, when error() is valid.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

TEST(Base64, ErrorNamesTheOffendingByte) {
  // Both errors say 3 for different reasons: here "*" sits at index 3, while below the input of
  // length 3 ends without its padding.
  EXPECT_EQ(DecodeBase64("aGk*", Base64Form::kPadded).error().text(),
            "illegal base64 data at input byte 3");
  EXPECT_EQ(DecodeBase64("aGk", Base64Form::kPadded).error().text(),
            "illegal base64 data at input byte 3");
}

TEST(Base64, EncodeRoundTripsEveryLength) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("h"), "aA==");
  EXPECT_EQ(EncodeBase64("hi"), "aGk=");
  EXPECT_EQ(EncodeBase64("hi!"), "aGkh");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 7 leaves remainder 1 when divided by 3, so successive lengths (0, 7, 14, ... 252) go through
  // all three endings: no padding, "==" and "=".
  for (size_t n = 0; n <= all.size(); n += 7) {
    auto back = DecodeBase64(EncodeBase64(all.substr(0, n)), Base64Form::kPadded);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

}  // namespace
}  // namespace base
