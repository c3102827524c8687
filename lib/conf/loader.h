// The layered configuration loader: one nested map built from sources loaded
// in order.
//
// The map is a JSON object whose values are texts, numbers, booleans, nulls,
// lists or nested maps. A source gives a nested map; loading it merges it into
// the loader's map: a later source's leaf replaces an earlier one's, and maps
// present on both sides merge key by key. Keys that differ only in letter
// case are the same key, so the loader keeps every key in lower case. A
// dotted path ("platform.endpoint", with the loader's delimiter) names a key
// inside a section.
//
//   conf::Loader k;
//   if (auto st = k.Load(conf::FileSource(path, parser)); !st) ...
//   (void)k.Load(conf::EnvSource(conf::ProcessEnviron(), "APP_"));
//   const conf::Map* v = k.Get("server.port");  // nullptr when absent
//
// Not thread-safe: build a loader on one thread; reading a finished loader
// from several threads is fine.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace conf {

// A nested configuration map (always an object at the top level).
using Map = nlohmann::json;

// Something that gives a nested map: the environment, a file.
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Map> Read() const = 0;
};

// Converts between a file's bytes and a nested map.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual base::Result<Map> Unmarshal(std::string_view bytes) const = 0;
  virtual base::Result<std::string> Marshal(const Map& map) const = 0;
};

class Loader {
 public:
  explicit Loader(std::string delim = ".") : delim_(std::move(delim)), root_(Map::object()) {}

  // Reads the source and merges its map; on failure the loader is unchanged.
  base::Status Load(const Source& source);
  // Merges a nested map (which must be an object) into the loaded one.
  base::Status Merge(const Map& nested);

  // The value at a dotted path, or nullptr when there is none. The path is
  // split at every delimiter and each element is looked up ignoring case, so
  // "." names the key "" inside the key "".
  const Map* Get(std::string_view path) const;

  // The whole map, keys in lower case.
  const Map& All() const { return root_; }
  const std::string& delim() const { return delim_; }

 private:
  std::string delim_;
  Map root_;
};

// Merges src into dst (both objects) by the loader's rules; keys of src are
// lower-cased on the way.
void MergeInto(Map& dst, const Map& src);

// The text a log field shows for a looked-up value: "<nil>" when absent,
// otherwise compact JSON in which every value under a key that mentions a
// token, a secret or a password is replaced by "[redacted]".
std::string DescribeValue(const Map* value);

}  // namespace conf
