/*
 * Turns NAME=VALUE entries into a nested configuration map. Read filters the entries by prefix,
 * rewrites the rest of each name as a delimited key, then walks that key level by level and stores
 * the value at its last element. Entries are taken in list order, which is what lets a later one
 * win. ProcessEnviron copies the process's environment into such a list.
 */
#include "lib/conf/env.h"

#include "lib/base/ascii.h"

extern char** environ;

namespace conf {

base::Result<Map> EnvSource::Read() const {
  Map out = Map::object();
  for (const std::string& entry : environ_) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;  // not a NAME=VALUE entry
    std::string_view name(entry.data(), eq);
    if (!name.starts_with(prefix_)) continue;
    std::string key;
    for (char c : name.substr(prefix_.size())) {
      if (c == '_') {
        key += delim_;
      } else {
        key += base::AsciiLower(c);
      }
    }
    if (key.empty()) continue;

    // Walk down the dotted key, turning a plain value in the way into a
    // section: the later variable wins.
    Map* cur = &out;
    size_t start = 0;
    while (true) {
      // An empty delimiter would be found at every position without moving start on, so it means
      // no nesting: the whole key is one element.
      size_t end = delim_.empty() ? std::string::npos : key.find(delim_, start);
      std::string elem =
          key.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos) {
        (*cur)[elem] = entry.substr(eq + 1);
        break;
      }
      // A missing element appears here as null, so the next line makes a map of it just as it does
      // of a plain value.
      Map& next = (*cur)[elem];
      if (!next.is_object()) next = Map::object();
      cur = &next;
      start = end + delim_.size();
    }
  }
  return out;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace conf
