// The record of an accepted upload that has not ended yet: what the caller
// asked for and which version of the file was checked, so that an upload cut
// off by a stop of the daemon (or a crash) continues by itself at the next
// start. Written when the upload is accepted, removed when it ends. It holds
// no credential: the next start asks the platform again.
//
//   db.Put(keyUploadRequest(r.absPath), EncodeUploadRequest(r));
//   auto back = ParseUploadRequest(text);   // error when not such an object
//
// The value is a JSON object with named members; members a reader does not
// know are ignored and missing ones read as empty or 0, so later versions may
// add members. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "pkg/util/file.h"

namespace wukd::storage {

// "STORE-KEY-UPLOAD-REQUEST-%s"
std::string keyUploadRequest(std::string_view absPath);
// The text every request key begins with.
inline constexpr std::string_view kUploadRequestPrefix = "STORE-KEY-UPLOAD-REQUEST-";

struct UploadRequestRecord {
  std::string absPath;          // the file's path text, as every other key has it
  std::string recordName;       // "warehouses/W/projects/P/records/R"
  std::string filename;         // file name for the object tags
  std::string storageUri;       // "storage://BUCKET/KEY"
  std::string sha256;           // the digest that was checked
  util::FileIdentity identity;  // the file as it was when its digest was checked

  bool operator==(const UploadRequestRecord&) const = default;
};

// {"path":..,"record":..,"filename":..,"storageUri":..,"sha256":..,
//  "file":{"device":..,"inode":..,"size":..,"mtimeNs":..,"ctimeNs":..}}
std::string EncodeUploadRequest(const UploadRequestRecord& r);
base::Result<UploadRequestRecord> ParseUploadRequest(std::string_view text);

}  // namespace wukd::storage
