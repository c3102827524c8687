/*
 * Maps a path to a content type by looking up its extension in a table built on the first lookup.
 * The table starts from fixed entries, which lines of the system file then replace or extend.
 */
#include "pkg/manager/mime.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace wukd::manager {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

Table load() {
  Table t = {
      {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".pdf", "application/pdf"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The system's table wins over the built-in one.
  std::ifstream in("/etc/mime.types");
  // If the file cannot be opened, the first getline fails and the built-in entries stand alone.
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) t["." + ext] = type;
  }
  return t;
}

const Table& table() {
  // Initialised once even when threads race here, and never freed, so the reference stays valid
  // through exit.
  static const Table* t = new Table(load());
  return *t;
}

}  // namespace

// Scans back from the end and stops at a slash, so "conf.d/readme" gives nothing. The result
// points into the caller's path.
std::string_view fileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string contentTypeOf(std::string_view path) {
  std::string_view ext = fileExtension(path);
  if (ext.empty()) return "application/octet-stream";
  const Table& t = table();
  if (auto it = t.find(ext); it != t.end()) return it->second;
  std::string lower(ext);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = t.find(lower); it != t.end()) return it->second;
  return "application/octet-stream";
}

}  // namespace wukd::manager
