/*
 * Decodes UTF-8 one sequence at a time. Counting is built on that decoder, while shortening looks
 * only at the continuation bits to move its cuts off the middle of a character.
 */
#include "lib/base/utf8.h"

namespace base {

size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  unsigned char c = s[i];
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest value this length may carry, which exposes overlong forms: C0 80 yields
    // 0, below 0x80.
    n = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    rune = (rune << 6) | (cc & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    // An invalid byte still advances by one, or the loop would never end.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string ShortenMiddle(std::string_view s, size_t max_bytes) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (s.size() <= max_bytes) return std::string(s);
  if (max_bytes <= kEllipsis.size()) return std::string(kEllipsis.substr(0, max_bytes));
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t room = max_bytes - kEllipsis.size();
  size_t head = room / 4;
  while (head > 0 && continuation(head)) --head;
  // For max_bytes 100, room is 97: 24 bytes for the head, 73 for the tail. The head's cut moves
  // back and the tail's moves forward, so adjusting can only shrink the result.
  size_t tail = s.size() - (room - room / 4);
  while (tail < s.size() && continuation(tail)) ++tail;
  std::string out(s.substr(0, head));
  out += kEllipsis;
  out += s.substr(tail);
  return out;
}

}  // namespace base
