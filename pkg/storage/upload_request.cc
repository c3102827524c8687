/*
 * Turns the record of a pending upload into JSON text and back. Reading is all or nothing: one
 * member that cannot be converted fails the whole parse, and the caller gets an error instead of a
 * half-read record.
 */
#include "pkg/storage/upload_request.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "lib/base/format.h"

namespace wukd::storage {

std::string keyUploadRequest(std::string_view absPath) {
  return std::string(kUploadRequestPrefix) + std::string(absPath);
}

std::string EncodeUploadRequest(const UploadRequestRecord& r) {
  nlohmann::ordered_json doc = {
      {"path", r.absPath},
      {"record", r.recordName},
      {"filename", r.filename},
      {"storageUri", r.storageUri},
      {"sha256", r.sha256},
      {"file",
       {{"device", r.identity.device},
        {"inode", r.identity.inode},
        {"size", r.identity.size},
        {"mtimeNs", r.identity.mtimeNs},
        {"ctimeNs", r.identity.ctimeNs}}},
  };
  // The texts come from request messages and are UTF-8; anything else would
  // show as U+FFFD rather than fail (the key keeps the path byte for byte).
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// True also when the member is missing or null, with out untouched; false when the conversion
// throws, as for a string where a number belongs.
template <class T>
bool member(const nlohmann::json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

base::Result<UploadRequestRecord> ParseUploadRequest(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("upload request: not an object");
  UploadRequestRecord r;
  // Starts as an empty object, so a record without a file member passes the is_object() test and
  // keeps the default identity.
  nlohmann::json file = nlohmann::json::object();
  // The order of the && chain matters: file is filled, then checked, then searched. Any JSON value
  // converts to json itself, and find() on an array finds nothing, so without is_object() a file
  // of [] would read as a default identity.
  bool ok = member(doc, "path", r.absPath) && member(doc, "record", r.recordName) &&
            member(doc, "filename", r.filename) && member(doc, "storageUri", r.storageUri) &&
            member(doc, "sha256", r.sha256) && member(doc, "file", file) && file.is_object() &&
            member(file, "device", r.identity.device) && member(file, "inode", r.identity.inode) &&
            member(file, "size", r.identity.size) && member(file, "mtimeNs", r.identity.mtimeNs) &&
            member(file, "ctimeNs", r.identity.ctimeNs);
  if (!ok) return base::Fail("upload request: a member has the wrong type");
  return r;
}

}  // namespace wukd::storage
