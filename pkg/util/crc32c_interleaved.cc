#include "pkg/util/crc32c_interleaved.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wukd::util {

#if defined(__x86_64__)
namespace {

// A chunk: kFolded bytes folded 128 at a time in four 256-bit registers,
// then three runs of kRun bytes, each summed by its own chain of crc32
// instructions, kWords of each run per round beside one round of folding.
constexpr size_t kFolded = 8192;
constexpr int kRounds = kFolded / 128;
constexpr int kWords = 5;
constexpr size_t kRun = 8 * kWords * kRounds;
static_assert(kFolded + 3 * kRun == kInterleavedCrc32cChunk);

// x^e mod P for the Castagnoli polynomial P, bit d the coefficient of x^d.
uint32_t xPowMod(uint64_t e) {
  constexpr uint32_t kPoly = 0x1EDC6F41;  // x^32 implied
  uint32_t r = 1;
  for (uint64_t i = 0; i < e; ++i) r = (r << 1) ^ ((r & 0x80000000u) != 0 ? kPoly : 0);
  return r;
}

uint32_t reflect(uint32_t v) {
  uint32_t r = 0;
  for (int d = 0; d < 32; ++d) r |= ((v >> d) & 1u) << (31 - d);
  return r;
}

// The reflected CRC's bit order: bit i of a 64-bit word is x^(63-i). A
// 16-byte block x^(8d) before the end of the data weighs A(x)*x^(8d); its
// low word is the upper 64 degrees. Folding it forward by d bytes multiplies
// each word by x^(8d) (and x^64 more for the low word); the constant is
// taken one degree lower because the carry-less product of two 64-bit words
// lands one bit below the 128-bit order.
uint64_t foldConstant(uint64_t e) { return static_cast<uint64_t>(reflect(xPowMod(e - 1))) << 32; }

struct Constants {
  uint64_t lo[8];  // [j]: fold by 16*j bytes; [0]: by 128 bytes
  uint64_t hi[8];
  uint64_t shiftRun;  // multiplies a CRC by x^(8*kRun)
};

Constants makeConstants() {
  Constants c{};
  for (int j = 0; j < 8; ++j) {
    const uint64_t bits = 8 * 16 * static_cast<uint64_t>(j == 0 ? 8 : j);
    c.lo[j] = foldConstant(64 + bits);
    c.hi[j] = foldConstant(bits);
  }
  // For the 32-bit CRC times a 33-bit constant, reduced by the crc32
  // instruction, which multiplies by x^32 itself.
  c.shiftRun = static_cast<uint64_t>(reflect(xPowMod(8 * kRun - 32))) << 1;
  return c;
}

const Constants& constants() {
  static const Constants c = makeConstants();
  return c;
}

uint64_t load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

#define WUKD_CRC_TARGET __attribute__((target("sse4.2,pclmul,avx2,vpclmulqdq")))

WUKD_CRC_TARGET inline __m256i fold256(__m256i a, __m256i k, const unsigned char* next) {
  return _mm256_xor_si256(
      _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00), _mm256_clmulepi64_epi128(a, k, 0x11)),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next)));
}

WUKD_CRC_TARGET inline __m128i fold128(__m128i a, uint64_t lo, uint64_t hi) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// crc * x^(8*kRun) mod P.
WUKD_CRC_TARGET inline uint32_t shiftByRun(uint32_t crc, uint64_t k) {
  const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(crc)),
                                         _mm_cvtsi64_si128(static_cast<long long>(k)), 0x00);
  return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(p))));
}

WUKD_CRC_TARGET uint32_t chunk(const unsigned char* p, uint32_t reg, const Constants& c) {
  const unsigned char* f = p;
  const unsigned char* r1 = p + kFolded;
  const unsigned char* r2 = r1 + kRun;
  const unsigned char* r3 = r2 + kRun;
  const __m256i k =
      _mm256_set_epi64x(static_cast<long long>(c.hi[0]), static_cast<long long>(c.lo[0]),
                        static_cast<long long>(c.hi[0]), static_cast<long long>(c.lo[0]));
  // The register's start value goes into the first bytes, as a CRC's does.
  __m256i a0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(f)),
                                _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg))));
  __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 32));
  __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 64));
  __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 96));
  f += 128;
  uint64_t c1 = 0, c2 = 0, c3 = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round + 1 < kRounds) {
      a0 = fold256(a0, k, f);
      a1 = fold256(a1, k, f + 32);
      a2 = fold256(a2, k, f + 64);
      a3 = fold256(a3, k, f + 96);
      f += 128;
    }
    for (int w = 0; w < kWords; ++w) {
      c1 = _mm_crc32_u64(c1, load64(r1 + 8 * w));
      c2 = _mm_crc32_u64(c2, load64(r2 + 8 * w));
      c3 = _mm_crc32_u64(c3, load64(r3 + 8 * w));
    }
    r1 += 8 * kWords;
    r2 += 8 * kWords;
    r3 += 8 * kWords;
  }
  // The eight 16-byte blocks folded onto the last, then summed.
  const __m128i blocks[8] = {_mm256_castsi256_si128(a0), _mm256_extracti128_si256(a0, 1),
                             _mm256_castsi256_si128(a1), _mm256_extracti128_si256(a1, 1),
                             _mm256_castsi256_si128(a2), _mm256_extracti128_si256(a2, 1),
                             _mm256_castsi256_si128(a3), _mm256_extracti128_si256(a3, 1)};
  __m128i last = blocks[7];
  for (int i = 0; i < 7; ++i)
    last = _mm_xor_si128(last, fold128(blocks[i], c.lo[7 - i], c.hi[7 - i]));
  uint64_t words[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), last);
  uint32_t crc = static_cast<uint32_t>(_mm_crc32_u64(_mm_crc32_u64(0, words[0]), words[1]));
  // Joined with the runs that follow: CRC(A B) = CRC(A) * x^(8|B|) + CRC of B from 0.
  crc = shiftByRun(crc, c.shiftRun) ^ static_cast<uint32_t>(c1);
  crc = shiftByRun(crc, c.shiftRun) ^ static_cast<uint32_t>(c2);
  crc = shiftByRun(crc, c.shiftRun) ^ static_cast<uint32_t>(c3);
  return crc;
}

#undef WUKD_CRC_TARGET

}  // namespace

bool InterleavedCrc32cAvailable() {
  static const bool available =
      __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  return available;
}

uint32_t InterleavedCrc32c(const char*& data, size_t& n, uint32_t reg) {
  const Constants& c = constants();
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (; n >= kInterleavedCrc32cChunk; n -= kInterleavedCrc32cChunk) {
    reg = chunk(p, reg, c);
    p += kInterleavedCrc32cChunk;
  }
  data = reinterpret_cast<const char*>(p);
  return reg;
}

#else

bool InterleavedCrc32cAvailable() { return false; }
uint32_t InterleavedCrc32c(const char*&, size_t&, uint32_t reg) { return reg; }

#endif

}  // namespace wukd::util
