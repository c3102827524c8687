// What the upload list needs of an upload beyond the engine's own records, so
// that it survives a restart: where the upload goes (record name, file name
// and storage URI, enough to ask the platform for a client again, so that a
// recorded multipart upload can still be aborted once its request has ended),
// the file's size, and when the upload started and ended. The text of the
// upload's last failure has a key of its own, beside it.
//
//   db.Put(keyUploadInfo(path), EncodeUploadInfo(info));
//   UploadInfoRecord back = ParseUploadInfo(text);  // what could be read
//   db.Put(keyUploadError(path), "Upload canceled");
//
// The info value is a JSON object with named members; members a reader does
// not know are ignored, missing ones read as empty or 0, so later versions
// may add members. A member of the wrong type (a size or time that is not a
// 64-bit integer, say) reads as missing and the others are still taken.
// Times are nanoseconds since the Unix epoch, 0 when unknown. The error value
// is the failure's text as it is.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace wukd::storage {

// "STORE-KEY-UPLOAD-INFO-%s"
std::string keyUploadInfo(std::string_view absPath);
// "STORE-KEY-UPLOAD-ERROR-%s": the text of the last failure, the one the
// log's "Upload file failed: %v" line carries; absent while an upload runs
// and after one succeeded.
std::string keyUploadError(std::string_view absPath);

struct UploadInfoRecord {
  std::string recordName;  // "warehouses/W/projects/P/records/R"
  std::string filename;    // file name for the object tags
  std::string storageUri;  // "storage://BUCKET/KEY"
  int64_t size = 0;        // the file's size when its digest was checked
  int64_t startUnixNano = 0;
  int64_t endUnixNano = 0;  // 0 while the upload runs

  bool operator==(const UploadInfoRecord&) const = default;
};

// {"record":..,"filename":..,"storageUri":..,"size":..,"startUnixNano":..,
//  "endUnixNano":..}
std::string EncodeUploadInfo(const UploadInfoRecord& r);
// Never fails: a text that is not a JSON object reads as an empty record.
UploadInfoRecord ParseUploadInfo(std::string_view text);

// Times as the record keeps them.
int64_t UnixNano(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point TimeOfUnixNano(int64_t ns);

}  // namespace wukd::storage
