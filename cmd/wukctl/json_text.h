// The text of a JSON document wukctl prints for --json: compact, one line,
// and never failing on a path that is not UTF-8 (such bytes become U+FFFD).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace wukctl {

inline std::string JsonText(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace wukctl
