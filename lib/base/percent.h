// Percent-decoding ("%XX" to the byte 0xXX) as gRPC's grpc-message and URLs
// use it: a "%" not followed by two hexadecimal digits stays as it is. Pure
// function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string PercentDecode(std::string_view text);

}  // namespace base
