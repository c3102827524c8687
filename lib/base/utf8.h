// UTF-8 decoding by the strict rules: overlong forms, surrogates
// (U+D800..U+DFFF) and values above U+10FFFF are not valid sequences.
//
//   uint32_t r;
//   size_t n = base::DecodeRune(s, i, r);   // 0: s[i] starts no valid sequence
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Decodes the UTF-8 sequence at s[i] (i < s.size()) into rune. Returns its
// length (1 to 4), or 0 when the byte there does not start a valid sequence.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);

// The number of characters in s: each valid UTF-8 sequence and each invalid
// byte counts as one.
size_t RuneCount(std::string_view s);

// s when it is at most max_bytes long; otherwise its start (a quarter of the
// room) and its end (the rest) with "…" between, at most max_bytes in all and
// cut between characters, so that the end of a long path, its file name,
// stays readable: "/home/u/aaaa…aaaa/data.bag".
std::string ShortenMiddle(std::string_view s, size_t max_bytes);

}  // namespace base
