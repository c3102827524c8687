// Percent-encoding ("%XX", upper-case hex) as gRPC's grpc-message and URLs
// use it, and its decoding. Pure functions, safe from any thread.
//
//   base::PercentEncode("50% off", [](unsigned char c) { return c != '%' && c != ' '; })
//       // "50%25%20off"
#pragma once

#include <string>
#include <string_view>

namespace base {

// Every byte for which keep is false becomes "%XX"; the others stay.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c));

// "%XX" back to the byte 0xXX; a "%" not followed by two hexadecimal digits
// stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace base
