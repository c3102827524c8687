// Which Unicode code points count as printable in quoted texts: letters,
// marks, numbers, punctuation, symbols and the ASCII blank. The table behind it
// is generated (gen_printable_table.py). Pure function, safe from any thread.
#pragma once

#include <cstdint>

namespace base {

bool IsPrintableRune(uint32_t r);

}  // namespace base
