/*
 * Feeds single values to AppendValue and compares the exact text, covering bare bytes, simple
 * escapes, malformed UTF-8 and non-printable characters.
 */
#include "lib/log/value.h"

#include <gtest/gtest.h>

#include <string>

namespace logging {
namespace {

// The input is a std::string so that a value can hold a NUL byte; that case passes its length, 4,
// because construction from the literal alone would stop at the NUL.
struct ValueCase {
  std::string in;
  std::string want;
};

TEST(AppendValueTest, BareOrQuoted) {
  const ValueCase cases[] = {
      {"amd64", "amd64"},
      {"/Users/u/.wuk/config.yaml", "/Users/u/.wuk/config.yaml"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"", ""},
      {"Wuk Initializing", "\"Wuk Initializing\""},
      {"127.0.0.1:8080", "\"127.0.0.1:8080\""},
      {"a=b", "\"a=b\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII kept
      {"\xe4\xb8\x8a\xe4\xbc\xa0", "\"\xe4\xb8\x8a\xe4\xbc\xa0\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"line\n", "\"line\\n\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},                   // not UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // surrogate
      {"\xe4\xb8", "\"\\xe4\\xb8\""},                // cut short
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},           // non-ASCII space
      {"\xe2\x80\x8b", "\"\\u200b\""},               // format character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"tab\there", "\"tab\\there\""},
      {"~", "\"~\""},
  };
  for (const auto& c : cases) {
    // A new string for each case, as AppendValue adds to what is already there.
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace logging
