/*
 * Renders numbers and printf-like templates as text. FormatArgs walks the template once, taking
 * the next argument's ready-made text for each verb; a mismatch shows up in the output rather than
 * failing. The float functions use std::to_chars, so the locale has no effect on them.
 */
#include "lib/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "lib/base/quote.h"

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
  // stoi accepts the sign and the leading zero: "+06" gives 6.
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    // Ensure at least two exponent digits (to_chars already does), keep sign.
    return sci;
  }
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec2;
  return std::string(buf, end2);
}

}  // namespace

std::string FloatText(double v) { return GoFloat(v); }
// Not widened to double, since the shortest digits depend on the type: 0.1f would become
// 0.10000000149011612.
std::string FloatText(float v) { return GoFloat(v); }

std::string PlainFloatText(double v) {
  // The largest double has 309 digits before the point, and 5e-324 takes 326 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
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
    // A verb is a single character, without width or flags: "%5d" with 7 gives "7d".
    char verb = tmpl[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%d %d" with only 7 gives "7 %!d(MISSING)"; surplus arguments are ignored.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    switch (verb) {
      case 'q':
        out += Quote(a.text);
        break;
      case 'd':
        if (a.is_integer) {
          out += a.text;
          break;
        }
        out += "%!d(" + a.text + ")";
        break;
      default:
        out += a.text;
        break;
    }
  }
  return out;
}

// Space-separated in brackets: 1, 2 gives "[1 2]", an empty list "[]".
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
