// CRC32C of long ranges in two kinds of work at once, for processors that
// have both (x86-64 with SSE 4.2, AVX2 and VPCLMULQDQ): each chunk is split
// into a part folded by carry-less multiplication and three parts summed by
// the crc32 instruction, which run on different units, and the parts' sums
// are joined. ISA-L's crc32_iscsi, without AVX-512, uses the crc32
// instruction only: at most 8 bytes a cycle. The four places a chunk is read
// at once cost more than they save on bytes that come from memory: this is
// for bytes in the cache (util::Crc32cOfCachedBytes; bench/engine/
// crc32c_main.cc measures both cases beside ISA-L).
//
//   uint32_t reg = ~crc;                      // the register form
//   if (InterleavedCrc32cAvailable()) reg = InterleavedCrc32c(data, n, reg);
//   reg = crc32_iscsi(data, n, reg);          // the rest, shorter than a chunk
//   crc = ~reg;
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wukd::util {

// The bytes InterleavedCrc32c takes at a time.
inline constexpr size_t kInterleavedCrc32cChunk = 8192 + 3 * 2560;

// Whether this processor has the instructions InterleavedCrc32c needs.
bool InterleavedCrc32cAvailable();

// Sums the whole chunks at the start of `n` bytes at `data` into `reg` (the
// CRC's register form, the standard value inverted) and returns it; `data`
// and `n` are moved past them. Only when InterleavedCrc32cAvailable().
uint32_t InterleavedCrc32c(const char*& data, size_t& n, uint32_t reg);

}  // namespace wukd::util
