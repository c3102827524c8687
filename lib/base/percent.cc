/*
 * Escapes bytes as a percent sign and two hex digits, and reads them back. The caller's predicate
 * alone decides what stays, so a round trip needs one that rejects "%".
 */
#include "lib/base/percent.h"

#include "lib/base/hex.h"

namespace base {

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c)) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      AppendHex(out, c, 2, HexCase::kUpper);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%4" is too short and stays. In "%%41" the first "%" is copied and the second starts the
    // escape, giving "%A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      // Skipping both digits keeps decoded text from being decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace base
