// The SHA-256 of a local file, computed by wukctl itself before it asks the
// daemon to upload (the daemon checks it against its own reading).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/base/error.h"

namespace wukctl {

struct FileDigest {
  std::string sha256_hex;
  int64_t size = 0;
};

// on_progress(bytes_read_so_far, total) is called after every chunk.
base::Result<FileDigest> Sha256File(const std::string& path,
                                    const std::function<void(int64_t, int64_t)>& on_progress);

}  // namespace wukctl
