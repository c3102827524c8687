// Pieces of the resumable multipart upload (UploadEngine::FMultipartPutObject
// in engine.h) that callers and tests need on their own: the threshold and
// the size limit, the part layout and the error of a changed file. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace wukd::manager {

// Files up to this size go as one whole-file upload; larger ones in parts.
inline constexpr int64_t kMultipartThreshold = 16777216;
// The largest object one multipart upload of this engine sends (5 TiB, the
// object store's limit for an object).
inline constexpr int64_t kMaxMultipartPutObjectSize = 5497558138880;
// The part size while a file fits in kMaxPartsCount parts of it (up to
// 156.25 GiB); an upload recorded without a part size used it too.
inline constexpr int64_t kDefaultPartSize = 16777216;
// The object store's limit of parts in one multipart upload.
inline constexpr int64_t kMaxPartsCount = 10000;
// Larger files take the smallest multiple of this that fits kMaxPartsCount.
inline constexpr int64_t kPartSizeStep = 1048576;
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

// The part size a new multipart upload of `fileSize` bytes uses:
// kDefaultPartSize while the file needs at most kMaxPartsCount parts of it,
// else the smallest multiple of kPartSizeStep that cuts the file into at most
// kMaxPartsCount parts. For 0 <= fileSize <= kMaxMultipartPutObjectSize.
int64_t partSizeFor(int64_t fileSize);

// The layout of a file of `fileSize` bytes in parts of `partSize` bytes; the
// size-limit error when the file is above kMaxMultipartPutObjectSize, an
// error when the layout would need more than kMaxPartsCount parts. An empty
// file is one empty part.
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
