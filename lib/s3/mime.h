// Content types by file-name extension, from the system's MIME table
// (/etc/mime.types) with a small built-in table for systems without one.
//
//   s3::ContentTypeForPath("/data/run.json")   // "application/json"
//   s3::ContentTypeForPath("/data/README")     // "application/octet-stream"
//
// The table is read once, on first use; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace s3 {

// The registered type of an extension (".json"), tried as given and then in
// lower case; empty when there is none.
std::string TypeByExtension(std::string_view ext);

// TypeByExtension of the last path element's extension (base::Extension,
// "a/b.tar.gz" -> ".gz"), or "application/octet-stream".
std::string ContentTypeForPath(std::string_view path);

}  // namespace s3
