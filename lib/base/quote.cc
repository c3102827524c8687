/*
 * Builds a quoted text by walking the input one UTF-8 character at a time. Each step either copies
 * the character's own bytes, writes a short escape, or writes a numeric escape whose width depends
 * on the code point.
 */
#include "lib/base/quote.h"

#include "lib/base/hex.h"
#include "lib/base/printable.h"
#include "lib/base/utf8.h"

namespace base {
namespace {

// "\x41", "\u00e9", "\U0001f600".
void AppendEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  AppendHex(out, v, digits);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    // A zero length marks a byte that does not decode. Only that one byte is escaped, so decoding
    // resumes at the next and valid text after it survives.
    if (n == 0) {
      AppendEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          AppendEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendEscape(out, 'u', r, 4);
        } else {
          AppendEscape(out, 'U', r, 8);
        }
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  // Enough for the text and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace base
