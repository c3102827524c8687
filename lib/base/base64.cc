/*
 * Turns bytes into Base64 text and back. Decoding maps each character to six bits through a
 * reverse table, gathers four characters in an accumulator and emits three bytes; the chosen form
 * decides how a shorter last quantum may end. Encoding runs the other way, with the standard
 * alphabet alone. The tables are compile-time constants and calls share no other state.
 */
#include "lib/base/base64.h"

#include <array>
#include <cstdint>

#include "lib/base/format.h"

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// -1 marks a byte outside the alphabet, so the entries must be signed. The loop stops at 64, which
// leaves the string's terminating zero unmapped.
constexpr std::array<int8_t, 256> MakeReverse(const char* alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse(kAlphabet);
constexpr std::array<int8_t, 256> kURLReverse = MakeReverse(kURLAlphabet);

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view in, Base64Form form, Base64Alphabet alphabet) {
  const auto& reverse = alphabet == Base64Alphabet::kURL ? kURLReverse : kReverse;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;     // characters of the current quantum
  int padding = 0;  // "=" seen in the current quantum
  size_t quantum_start = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (have == 0) quantum_start = i;
    if (c == '=') {
      // Padding completes a quantum of 2 or 3 characters.
      if (form == Base64Form::kUnpadded || have + padding < 2) return std::unexpected(Illegal(i));
      ++padding;
      if (have + padding == 4) {
        if (have == 2) out.push_back(static_cast<char>(acc >> 4));
        // Three characters carry 18 bits, two of them surplus. The shifts drop those without
        // looking at them, so "aGl=" gives "hi" just as "aGk=" does.
        if (have == 3) {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>(acc >> 2));
        }
        acc = 0;
        have = 0;
        padding = 0;
        if (form == Base64Form::kPadded) {
          // Only line breaks may follow the padding.
          for (size_t j = i + 1; j < in.size(); ++j) {
            if (in[j] != '\r' && in[j] != '\n') return std::unexpected(Illegal(j));
          }
          return out;
        }
      }
      continue;
    }
    int v = reverse[static_cast<unsigned char>(c)];
    // Once padding has begun the quantum takes no more data: "aA=A" fails at byte 3.
    if (v < 0 || padding > 0) return std::unexpected(Illegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // Input that ends between two "=" ("aA=") is reported at its length, one past the last byte.
  if (padding > 0) return std::unexpected(Illegal(in.size()));
  // A lone character has only six bits, too few for a byte; the error points at that character,
  // not at the end.
  if (have == 1) return std::unexpected(Illegal(quantum_start));
  if (have > 1) {
    if (form != Base64Form::kUnpadded) return std::unexpected(Illegal(in.size()));
    if (have == 2) out.push_back(static_cast<char>(acc >> 4));
    if (have == 3) {
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>(acc >> 2));
    }
  }
  return out;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    // "hi!" is 0x686921, which splits into 26, 6, 36, 33 and so "aGkh". v stays below 2^24, so the
    // top index needs no mask.
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace base
