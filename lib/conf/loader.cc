/*
 * Merges configuration maps into one tree with lower-case keys and looks values up by dotted path.
 * Load reads a source and hands its map to Merge, which checks it and calls MergeInto; MergeInto
 * and Folded call each other to lower the keys at every depth. DescribeValue gives a printable
 * form with secrets hidden.
 */
#include "lib/conf/loader.h"

#include "lib/base/ascii.h"

namespace conf {
namespace {

// A copy of v with the keys of every nested map lower-cased (keys that then
// collide merge by the usual rules).
Map Folded(const Map& v) {
  // Lists are returned as they are too, so maps inside a list keep the letter case of their keys.
  if (!v.is_object()) return v;
  Map out = Map::object();
  MergeInto(out, v);
  return out;
}

// Looks for the words anywhere in the key: "accessKeySecret" matches, "accessKeyId" does not.
bool IsSecretKey(std::string_view key) {
  std::string k = base::AsciiLower(key);
  return k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
         k.find("password") != std::string::npos;
}

// The key is tested before its value is entered, so a whole section under a matching key becomes
// one "[redacted]". List items have no key and are searched one by one.
Map Redacted(const Map& v) {
  if (v.is_object()) {
    Map out = Map::object();
    for (const auto& [k, item] : v.items())
      out[k] = IsSecretKey(k) ? Map("[redacted]") : Redacted(item);
    return out;
  }
  if (v.is_array()) {
    Map out = Map::array();
    for (const auto& item : v) out.push_back(Redacted(item));
    return out;
  }
  return v;
}

}  // namespace

// The keys already in dst must be lower-case, or the lookup misses them. Within one source, "A"
// sorts before "a", so on a clash the value under "a" is merged last and wins.
void MergeInto(Map& dst, const Map& src) {
  for (const auto& [key, value] : src.items()) {
    std::string k = base::AsciiLower(key);
    auto it = dst.find(k);
    if (it != dst.end() && it->is_object() && value.is_object()) {
      MergeInto(*it, value);
    } else {
      dst[k] = Folded(value);
    }
  }
}

base::Status Loader::Merge(const Map& nested) {
  // Refused before root_ is touched, which keeps the loader unchanged on failure.
  if (!nested.is_object()) return base::Fail("configuration source is not a map");
  MergeInto(root_, nested);
  return {};
}

base::Status Loader::Load(const Source& source) {
  auto map = source.Read();
  if (!map) return std::unexpected(map.error());
  return Merge(*map);
}

// The result points into root_, so a later Load or Merge may change or invalidate it. A trailing
// delimiter asks for the key "" in the last section.
const Map* Loader::Get(std::string_view path) const {
  const Map* cur = &root_;
  size_t start = 0;
  while (true) {
    size_t end = delim_.empty() ? std::string_view::npos : path.find(delim_, start);
    std::string_view elem =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(base::AsciiLower(elem));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (end == std::string_view::npos) return cur;
    start = end + delim_.size();
  }
}

std::string DescribeValue(const Map* value) {
  if (value == nullptr) return "<nil>";
  // Invalid UTF-8 is replaced, since dump would otherwise throw on it.
  return Redacted(*value).dump(-1, ' ', false, Map::error_handler_t::replace);
}

}  // namespace conf
