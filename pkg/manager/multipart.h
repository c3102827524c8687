// Pieces of the resumable multipart upload (UploadManager::FMultipartPutObject
// in upload.h) that callers and tests need on their own: the size limit, the
// part layout and the error of a changed file. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace wukd::manager {

// The largest object one multipart upload of this engine sends (5 GiB).
inline constexpr int64_t kMaxMultipartPutObjectSize = 5368709120;
inline constexpr int64_t kDefaultPartSize = 16777216;
inline constexpr int kDefaultNumThreads = 4;

// How a file is cut into parts: parts 1 .. totalPartsCount-1 hold partSize
// bytes each, part lastPartNumber the final lastPartSize bytes.
struct partLayout {
  int64_t totalPartsCount = 0;
  int64_t partSize = 0;
  int64_t lastPartSize = 0;
  int64_t lastPartNumber = 0;

  // Offset and length of part `partNumber` (1-based).
  int64_t Offset(int64_t partNumber) const { return (partNumber - 1) * partSize; }
  int64_t Length(int64_t partNumber) const {
    return partNumber == lastPartNumber ? lastPartSize : partSize;
  }
};

// The layout of a file of `fileSize` bytes; the size-limit error when it is
// above kMaxMultipartPutObjectSize. An empty file is one empty part.
base::Result<partLayout> computePartLayout(int64_t fileSize, int64_t partSize);

// "Your proposed upload size ‘N’ exceeds the maximum allowed object size ‘M’
// for single PUT operation."
base::Error sizeLimitError(int64_t fileSize);

// uploaded/total*100 written with two decimals as "%.2f" does and read back.
double storedPercent(int64_t uploadedSize, int64_t fileSize);

// "File PATH changed during the upload": the file is no longer the version
// whose digest was checked.
base::Error fileChangedError(const std::string& path);

}  // namespace wukd::manager
