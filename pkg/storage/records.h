// The store's key scheme and value encodings: every key is a fixed prefix
// followed by the file's path text exactly as given (not cleaned), and every
// value is plain text (state names, base-10 sizes, the shortest plain form of
// a percentage, the completed parts as a compact JSON list).
//
//   db.Put(keyUploadState(path), "ACTIVE");
//   std::string json = EncodeParts(parts);   // [{"PartNumber":1,"ETag":"..",...}]
//   auto back = ParseParts(json);            // error when the text is not such a list
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace wukd::storage {

std::string keyUploadState(std::string_view absPath);   // "STORE-KEY-UPLOAD-STATE-%s"
std::string keyPercent(std::string_view absPath);       // "STORE-KEY-PERCENT-%s"
std::string keyUploadId(std::string_view absPath);      // "STORE-KEY-UPLOAD-ID-%s"
std::string keyUploadedSize(std::string_view absPath);  // "STORE-KEY-UPLOADED-SIZE-%s"
std::string keyParts(std::string_view absPath);         // "STORE-KEY-PARTS-%s"
std::string keyFileSize(std::string_view absPath);      // "STORE-KEY-FILE-SIZE-%s"
// The digest of the file whose parts are recorded: ties the records to the
// content, so a changed file never reuses parts of its older version.
std::string keyFileSha256(std::string_view absPath);  // "STORE-KEY-FILE-SHA256-%s"
// The part size of the recorded upload's layout, as a base-10 size, written
// with the upload id; an upload recorded without it used 16 MiB parts.
std::string keyPartSize(std::string_view absPath);  // "STORE-KEY-PART-SIZE-%s"

// One part of a multipart upload that the object store has accepted.
struct completedPart {
  int PartNumber = 0;
  std::string ETag;
  std::string ChecksumCRC32;
  std::string ChecksumCRC32C;
  std::string ChecksumSHA1;
  std::string ChecksumSHA256;

  bool operator==(const completedPart&) const = default;
};
using completedParts = std::vector<completedPart>;

// Compact JSON, members in declaration order, with <, > and & written as
// \u003c, \u003e, \u0026 (and U+2028, U+2029 escaped); invalid UTF-8 becomes
// U+FFFD.
std::string EncodeParts(const completedParts& parts);
// A JSON array of objects; unknown members are ignored, missing ones read as
// 0 or empty; null reads as an empty list. Anything else is an error.
base::Result<completedParts> ParseParts(std::string_view text);

// The percentage in its shortest plain decimal form ("100", "12.5").
std::string PercentText(double percent);
// The stored percentage; nullopt when the text is not a number.
std::optional<double> ParsePercent(std::string_view text);

// A base-10 size without sign or padding.
std::string SizeText(int64_t size);
// nullopt when the text is not a base-10 signed 64-bit integer.
std::optional<int64_t> ParseSize(std::string_view text);

}  // namespace wukd::storage
