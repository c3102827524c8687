#include "lib/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace base {
namespace {

// Go's %v of a float: take the shortest scientific digits, then decide on the
// decimal exponent whether to print them plainly or in exponent form.
template <class F>
std::string GoFloat(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, end);  // e.g. "-1.234567e+06"
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    // Ensure at least two exponent digits (to_chars already does), keep sign.
    return sci;
  }
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec2;
  return std::string(buf, end2);
}

void AppendQuotedRune(std::string& out, uint32_t r) {
  char buf[16];
  if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", r);
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", r);
  }
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& rune) {
  unsigned char c = s[i];
  if (c < 0x80) { rune = c; return 1; }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) { n = 2; rune = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; rune = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; rune = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (cc & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string FloatText(double v) { return GoFloat(v); }
std::string FloatText(float v) { return GoFloat(v); }

std::string PlainFloatText(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeUtf8(s, i, r);
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if (r >= 0x80 && r < 0xA0) {
          AppendQuotedRune(out, r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%' || i + 1 == tmpl.size()) {
      out += c;
      continue;
    }
    char verb = tmpl[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    switch (verb) {
      case 'q': out += Quote(a.text); break;
      case 'd':
        if (a.is_integer) { out += a.text; break; }
        out += "%!d(" + a.text + ")";
        break;
      default: out += a.text; break;
    }
  }
  return out;
}

std::string IntListText(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(values[i]);
  }
  out += ']';
  return out;
}

}  // namespace base
