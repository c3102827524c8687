// All the records the store keeps of one file's path, of every kind: the
// state and percentage, the multipart bookkeeping, the request of an upload
// that has not ended, the upload's info and its last failure. They are read,
// listed and removed here together, so that the upload list and the discard
// of an upload agree on what "the records of a path" are.
//
//   PathRecords r = ReadPathRecords(db, "/data/a.bin");   // point reads
//   auto all = ScanPathRecords(db);                         // every path, one pass
//   Batch b;
//   DeletePathRecords(b, "/data/a.bin");                    // every kind
//   DeleteMultipartRecords(b, "/data/a.bin");               // the bookkeeping only
//
// Values are returned as stored, unparsed: a caller takes what it can read.
//
// Thread-safety: as DB's (any thread; the store guards itself).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "pkg/storage/leveldb.h"

namespace wukd::storage {

struct PathRecords {
  std::optional<std::string> state;         // keyUploadState
  std::optional<std::string> percent;       // keyPercent
  std::optional<std::string> uploadId;      // keyUploadId
  std::optional<std::string> uploadedSize;  // keyUploadedSize
  std::optional<std::string> parts;         // keyParts
  std::optional<std::string> fileSize;      // keyFileSize
  std::optional<std::string> fileSha256;    // keyFileSha256
  std::optional<std::string> partSize;      // keyPartSize
  std::optional<std::string> request;       // keyUploadRequest
  std::optional<std::string> info;          // keyUploadInfo
  std::optional<std::string> error;         // keyUploadError

  // No record of any kind.
  bool empty() const;
};

// The path's records; a read that fails counts as an absent record.
PathRecords ReadPathRecords(const DB& db, std::string_view absPath);

// Every path that has a record of some kind, with its records, read in one
// pass over the store. Keys of other forms are skipped.
base::Result<std::map<std::string, PathRecords>> ScanPathRecords(const DB& db);

// Adds the deletion of every record of the path to `batch`.
void DeletePathRecords(Batch& batch, std::string_view absPath);

// Adds the deletion of the path's multipart bookkeeping (upload id, parts,
// sizes, digest) to `batch`; state, percentage, request, info and failure
// text stay.
void DeleteMultipartRecords(Batch& batch, std::string_view absPath);

}  // namespace wukd::storage
