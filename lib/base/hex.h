// Hexadecimal text of bytes and numbers.
//
//   base::HexEncode(digest)                          // "9f86d081..." (lower case)
//   base::AppendHex(out, byte, 2, base::HexCase::kUpper)   // "%" + "2F"
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

enum class HexCase { kLower, kUpper };

// Appends the lowest `digits` hexadecimal digits of v, most significant first
// (leading zeros included).
void AppendHex(std::string& out, uint64_t v, int digits, HexCase letters = HexCase::kLower);

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const unsigned char* bytes, size_t n);

}  // namespace base
