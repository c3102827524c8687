/*
 * Cuts the token at its dots, decodes the second segment, parses it as JSON and turns two of its
 * members into text. Each step returns its own error, and the JSON errors are logged as well.
 * Those messages are built here from a position or a type name, so that they do not carry the
 * payload's content.
 */
#include "pkg/util/token.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/log/log.h"

namespace wukd::util {
namespace {

std::string claimText(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return "<nil>";
  // Returned before dump() could put quotes around it and escape it.
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return base::FloatText(it->get<double>());
  // The replace handler substitutes invalid UTF-8, where the default one would throw out of this
  // function.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> DecodePayload(std::string_view token) {
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    // "a.b" gives "a" (start 0, length 1) and then "b" (start 2, to the end).
    segments.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // An empty token still yields one segment; "a." yields two, the second empty, and passes this
  // check.
  if (segments.size() < 2) {
    return base::Fail("token is not a JSON Web Token: it has no payload segment");
  }

  auto payload =
      base::DecodeBase64(segments[1], base::Base64Form::kUnpadded, base::Base64Alphabet::kURL);
  if (!payload) return std::unexpected(payload.error());

  nlohmann::json claims;
  // parse_error derives from exception, so its handler has to come first to keep the byte
  // position.
  try {
    claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the input; only the position is kept.
    base::Error err = base::Errorf("invalid JSON in token payload at byte %d", e.byte);
    logging::Errorf("json decoding failed: %v", err);
    return std::unexpected(err);
  } catch (const nlohmann::json::exception&) {
    // A number beyond the range of a double ({"orgId":1e400}) is an
    // out_of_range error, whose text quotes the number.
    base::Error err("invalid JSON in token payload: a number is out of range");
    logging::Errorf("json decoding failed: %v", err);
    return std::unexpected(err);
  }
  // A null payload is treated as an object without members, so both claims read "<nil>".
  if (claims.is_null()) claims = nlohmann::json::object();
  if (!claims.is_object()) {
    base::Error err = base::Errorf("token payload is a JSON %s, not an object", claims.type_name());
    logging::Errorf("json decoding failed: %v", err);
    return std::unexpected(err);
  }
  return std::pair{claimText(claims, "orgId"), claimText(claims, "userId")};
}

}  // namespace wukd::util
