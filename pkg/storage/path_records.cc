/*
 * Reads, lists and deletes the records of a path, driven by one table that pairs each key function
 * with the member its value goes to. ReadPathRecords makes one Get for each row, while
 * ScanPathRecords scans the store once and sorts the keys by prefix. The two deletions only add to
 * a batch, so nothing changes until the caller writes it. A new kind needs a member and a row
 * here.
 */
#include "pkg/storage/path_records.h"

#include <array>
#include <utility>

#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"
#include "pkg/storage/upload_request.h"

namespace wukd::storage {
namespace {

using KeyOf = std::string (*)(std::string_view);
using Member = std::optional<std::string> PathRecords::*;

struct Kind {
  KeyOf key;
  Member member;
  bool multipart;  // bookkeeping of a multipart upload under way
};

// Every kind of record of a path. No key prefix is the beginning of another,
// so each stored key belongs to one kind only.
constexpr std::array<Kind, 11> kKinds = {{
    {keyUploadState, &PathRecords::state, false},
    {keyPercent, &PathRecords::percent, false},
    {keyUploadId, &PathRecords::uploadId, true},
    {keyUploadedSize, &PathRecords::uploadedSize, true},
    {keyParts, &PathRecords::parts, true},
    {keyFileSize, &PathRecords::fileSize, true},
    {keyFileSha256, &PathRecords::fileSha256, true},
    {keyPartSize, &PathRecords::partSize, true},
    {keyUploadRequest, &PathRecords::request, false},
    {keyUploadInfo, &PathRecords::info, false},
    {keyUploadError, &PathRecords::error, false},
}};

// What every key of the store begins with.
constexpr std::string_view kKeyPrefix = "STORE-KEY-";

}  // namespace

bool PathRecords::empty() const {
  for (const auto& k : kKinds) {
    // A record with an empty value still counts, as the test is whether the optional is set.
    if (this->*k.member) return false;
  }
  return true;
}

PathRecords ReadPathRecords(const DB& db, std::string_view absPath) {
  PathRecords r;
  for (const auto& k : kKinds) {
    // The reads are separate, so another thread's write can fall between two of them and the
    // result can mix old and new records.
    if (auto v = db.Get(k.key(absPath))) r.*k.member = std::move(*v);
  }
  return r;
}

base::Result<std::map<std::string, PathRecords>> ScanPathRecords(const DB& db) {
  auto all = db.Scan(kKeyPrefix);
  if (!all) return std::unexpected(all.error());
  std::array<std::string, kKinds.size()> prefixes;
  // An empty path leaves just the prefix of the key.
  for (size_t i = 0; i < kKinds.size(); ++i) prefixes[i] = kKinds[i].key("");
  std::map<std::string, PathRecords> out;
  for (auto& [key, value] : *all) {
    for (size_t i = 0; i < kKinds.size(); ++i) {
      if (!key.starts_with(prefixes[i])) continue;
      // STORE-KEY-UPLOAD-STATE-/data/a.bin loses its prefix and sets state under /data/a.bin; the
      // entry is created by the first record found for a path.
      out[key.substr(prefixes[i].size())].*kKinds[i].member = std::move(value);
      break;
    }
  }
  return out;
}

void DeletePathRecords(Batch& batch, std::string_view absPath) {
  for (const auto& k : kKinds) batch.Delete(k.key(absPath));
}

void DeleteMultipartRecords(Batch& batch, std::string_view absPath) {
  for (const auto& k : kKinds) {
    if (k.multipart) batch.Delete(k.key(absPath));
  }
}

}  // namespace wukd::storage
