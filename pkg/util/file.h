// The SHA-256 digest and size of a local file, read once from start to end
// with large sequential reads. Called by the upload manager while the caller
// of an upload waits; safe from any thread.
//
//   auto r = util::CalSha256AndSize("/data/a.bin");
//   if (!r) return std::unexpected(r.error().Wrap("Cal file sha256 failed"));
//   auto [hex, size] = *r;   // 64 lower-case hex digits, bytes
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "lib/base/error.h"

namespace wukd::util {

// Errors are wrapped with "open file", "read file" or "stat file"; a failed
// close is logged at error level and does not change the result. on_read,
// when given, is called on the calling thread after every read with the
// bytes read so far (a command-line tool shows it for a long read).
base::Result<std::pair<std::string, int64_t>> CalSha256AndSize(
    const std::string& absPath, const std::function<void(int64_t)>& on_read = {});

}  // namespace wukd::util
