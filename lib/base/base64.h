// Base64 (RFC 4648) in the forms the daemon meets: the standard alphabet for
// gRPC "-bin" metadata (padded or unpadded), gRPC-Web text bodies (padded
// chunks one after another) and status details; the URL-safe alphabet without
// padding for HTTP2-Settings and token payloads. Carriage returns and line
// feeds in the input are skipped, as Go's decoders do. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

enum class Base64Form {
  kPadded,        // whole quanta, "=" padding at the end
  kUnpadded,      // no "=", the last quantum may hold 2 or 3 characters
  kPaddedChunks,  // padded chunks concatenated ("AA==AQID")
};

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kURL,       // A-Z a-z 0-9 - _
};

// Decodes `in`, skipping carriage returns and line feeds. Fails with
// "illegal base64 data at input byte N" (N counts from 0).
Result<std::string> DecodeBase64(std::string_view in, Base64Form form,
                                 Base64Alphabet alphabet = Base64Alphabet::kStandard);

// Padded standard encoding.
std::string EncodeBase64(std::string_view in);

}  // namespace base
