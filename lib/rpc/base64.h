// Standard-alphabet base64 (RFC 4648 section 4) as gRPC uses it: "-bin"
// metadata values (padded or unpadded) and gRPC-Web text bodies (padded
// chunks, one after another). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace rpc {

enum class Base64Form {
  kPadded,        // whole quanta, "=" padding at the end
  kUnpadded,      // no "=", the last quantum may hold 2 or 3 characters
  kPaddedChunks,  // padded chunks concatenated ("AA==AQID")
};

// Decodes `in`, skipping carriage returns and line feeds. Fails with
// "illegal base64 data at input byte N" (N counts from 0).
base::Result<std::string> DecodeBase64(std::string_view in, Base64Form form);

// Padded standard encoding.
std::string EncodeBase64(std::string_view in);

}  // namespace rpc
