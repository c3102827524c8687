#include "pkg/storage/upload_info.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace wukd::storage {

std::string keyUploadInfo(std::string_view absPath) {
  return "STORE-KEY-UPLOAD-INFO-" + std::string(absPath);
}

std::string keyUploadError(std::string_view absPath) {
  return "STORE-KEY-UPLOAD-ERROR-" + std::string(absPath);
}

std::string EncodeUploadInfo(const UploadInfoRecord& r) {
  nlohmann::ordered_json doc = {
      {"record", r.recordName}, {"filename", r.filename},           {"storageUri", r.storageUri},
      {"size", r.size},         {"startUnixNano", r.startUnixNano}, {"endUnixNano", r.endUnixNano},
  };
  // The texts come from request messages and are UTF-8; anything else shows
  // as U+FFFD rather than fail.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Takes the member when it is there with the right type; leaves `out` as it
// is otherwise.
void member(const nlohmann::json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

// Integers only: a fraction or a number beyond 64 bits is no size or time.
void member(const nlohmann::json& obj, const char* name, int64_t& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v);
    }
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
  }
}

}  // namespace

UploadInfoRecord ParseUploadInfo(std::string_view text) {
  UploadInfoRecord r;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return r;
  member(doc, "record", r.recordName);
  member(doc, "filename", r.filename);
  member(doc, "storageUri", r.storageUri);
  member(doc, "size", r.size);
  member(doc, "startUnixNano", r.startUnixNano);
  member(doc, "endUnixNano", r.endUnixNano);
  return r;
}

int64_t UnixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point TimeOfUnixNano(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

}  // namespace wukd::storage
