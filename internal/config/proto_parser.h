// The parser of the configuration file: YAML bytes to the loader's nested map
// and back, by way of JSON.
//
// Reading: YAML is converted to JSON (plain scalars typed by the YAML 1.2
// core schema; quoted scalars and !!str are texts; mapping keys that are not
// texts, such as numbers or booleans, are written as their text); the JSON is
// parsed into the map. An empty document is an empty map; a document whose
// top level is not a mapping fails. Writing: the map becomes JSON, the JSON
// becomes YAML in block style with the keys sorted; an empty map is "{}\n".
//
//   auto map = PROTO.Unmarshal(bytes);         // "convert yaml to json: ..."
//   auto yaml = JSONToYAML(R"({"a": 1})");     // "a: 1\n"
//
// Error texts do not quote the document's values (the YAML reader names at
// most the one character of a bad escape). Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/conf/loader.h"

namespace wukd::config {

// A YAML document as JSON text.
base::Result<std::string> YAMLToJSON(std::string_view yaml);
// JSON text as a YAML document in block style with sorted keys.
base::Result<std::string> JSONToYAML(std::string_view json);

class ProtoParser : public conf::Parser {
 public:
  constexpr ProtoParser() = default;
  // YAML to JSON (errors wrapped "convert yaml to json"), then JSON to map.
  base::Result<conf::Map> Unmarshal(std::string_view bytes) const override;
  // Map to JSON (errors wrapped "marshal json"), then JSON to YAML.
  base::Result<std::string> Marshal(const conf::Map& map) const override;
};

// Makes the file parser.
ProtoParser Parser();

// The file parser of the user configuration.
inline const ProtoParser PROTO{};

}  // namespace wukd::config
