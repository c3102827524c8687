/*
 * Looks up content types in a table that is built once from the system's MIME file and then topped
 * up with built-in entries. Keys carry their leading dot, so lookups must pass ".json" rather than
 * "json". The path function falls back to a generic binary type when the lookup finds nothing.
 */
#include "lib/s3/mime.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "lib/base/ascii.h"
#include "lib/base/path.h"

namespace s3 {
namespace {

using Table = std::unordered_map<std::string, std::string>;

Table LoadTable() {
  Table table;
  // If the file can't be opened, the loop reads no line and only the built-in types remain.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    // Cutting at "#" keeps the words of a comment from being stored as extensions; a line of
    // comment alone then has no type and is skipped.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    while (fields >> ext) table.emplace("." + ext, type);  // the first listing wins
  }
  // Common types for systems without a table (or with a sparse one).
  static const std::pair<const char*, const char*> kBuiltin[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // emplace leaves an existing key alone, so the system's entry beats the built-in one.
  for (const auto& [ext, type] : kBuiltin) table.emplace(ext, type);
  return table;
}

const Table& table() {
  // C++ initialises a local static once even when threads race to it, and the table is constant
  // afterwards.
  static const Table t = LoadTable();
  return t;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  const Table& t = table();
  // The exact spelling goes first, so entries that differ only in case stay distinct.
  if (auto it = t.find(std::string(ext)); it != t.end()) return it->second;
  if (auto it = t.find(base::AsciiLower(ext)); it != t.end()) return it->second;
  return "";
}

std::string ContentTypeForPath(std::string_view path) {
  std::string type = TypeByExtension(base::Extension(path));
  return type.empty() ? "application/octet-stream" : type;
}

}  // namespace s3
