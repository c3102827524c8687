/*
 * Writes numbers and bytes as hexadecimal text by looking up each four-bit group in a digit table.
 */
#include "lib/base/hex.h"

namespace base {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

}  // namespace

void AppendHex(std::string& out, uint64_t v, int digits, HexCase letters) {
  const char* table = letters == HexCase::kUpper ? kUpper : kLower;
  // Four digits of 0xe9 use shifts 12, 8, 4 and 0, giving "00e9". Above 16 digits the shift would
  // reach 64, which is undefined.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += table[(v >> shift) & 0xF];
}

std::string HexEncode(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kLower[bytes[i] >> 4]);
    out.push_back(kLower[bytes[i] & 0xF]);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace base
