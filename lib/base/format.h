// Message templates with Go-style verbs, used for every log message and error
// text so that the texts read exactly as their templates are written:
//
//   base::Sprintf("Get upload id: %s by: %s", id, key)
//   base::Sprintf("Upload progress: %v%%", 12.5)     // "Upload progress: 12.5%"
//
// Verbs: %v (default text form), %s (text), %d (integer), %q (double-quoted,
// escaped text), %% (a percent sign). A verb without an argument writes
// "%!v(MISSING)"; surplus arguments are ignored.
//
// Default text forms: texts unchanged; integers in decimal; booleans as
// true/false; doubles and floats as the shortest digits that read back as the
// same value, in exponent form when the decimal exponent is below -4 or at
// least 6 (FloatText); an Error as its text; nullptr as "<nil>". Pure
// functions, safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/quote.h"

namespace base {

// The %v text of a double: shortest round-trip digits; exponent form
// (mantissa, 'e', sign, at least two exponent digits) when the decimal
// exponent is below -4 or at least 6. 1234567 -> "1.234567e+06",
// 123456.7 -> "123456.7", 0.00001 -> "1e-05", 0.081 -> "0.081".
std::string FloatText(double v);
// The same rule with the shortest digits of a single-precision value.
std::string FloatText(float v);
// Shortest round-trip digits in plain decimal form, never an exponent:
// 100 -> "100", 12.34 -> "12.34".
std::string PlainFloatText(double v);

// Quote (a text in double quotes with Go-style escapes) is in quote.h.

// One argument of Sprintf, already reduced to its text form (and, for %d, its
// integer form).
struct FormatArg {
  std::string text;    // %v / %s form
  bool is_integer = false;
  bool is_text = false;

  FormatArg(std::string_view s) : text(s), is_text(true) {}
  FormatArg(const std::string& s) : text(s), is_text(true) {}
  FormatArg(const char* s) : text(s ? s : "<nil>"), is_text(s != nullptr) {}
  FormatArg(std::nullptr_t) : text("<nil>") {}
  FormatArg(bool b) : text(b ? "true" : "false") {}
  FormatArg(char c) : text(std::to_string(static_cast<int>(c))), is_integer(true) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) : text(std::to_string(v)), is_integer(true) {}
  FormatArg(double v) : text(FloatText(v)) {}
  FormatArg(float v) : text(FloatText(v)) {}
  FormatArg(const Error& e) : text(e.text()) {}
};

std::string FormatArgs(std::string_view tmpl, std::initializer_list<FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view tmpl, const Args&... args) {
  return FormatArgs(tmpl, {FormatArg(args)...});
}

// An error whose text is the formatted template.
template <class... Args>
Error Errorf(std::string_view tmpl, const Args&... args) {
  return Error(Sprintf(tmpl, args...));
}

// "[1 2 3]": a list of integers in Go's default form.
std::string IntListText(const std::vector<int64_t>& values);

}  // namespace base
