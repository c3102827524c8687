#include "pkg/util/token.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/base/format.h"
#include "lib/log/log.h"

namespace wukd::util {
namespace {

// RFC 4648 base64url without padding: any '=' or other character outside the
// URL-safe alphabet fails, as does a dangling final character.
base::Result<std::string> decodeRawURLBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int v = value(in[i]);
    if (v < 0) return base::Fail(base::Sprintf("illegal base64 data at input byte %d", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (in.size() % 4 == 1) {
    return base::Fail(base::Sprintf("illegal base64 data at input byte %d", in.size() - 1));
  }
  return out;
}

std::string claimText(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return base::FloatText(it->get<double>());
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> DecodePayload(std::string_view token) {
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    segments.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (segments.size() < 2) {
    return base::Fail("token is not a JSON Web Token: it has no payload segment");
  }

  auto payload = decodeRawURLBase64(segments[1]);
  if (!payload) return std::unexpected(payload.error());

  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the input; only the position is kept.
    base::Error err = base::Errorf("invalid JSON in token payload at byte %d", e.byte);
    logging::Errorf("json decoding failed: %v", err);
    return std::unexpected(err);
  }
  if (claims.is_null()) claims = nlohmann::json::object();
  if (!claims.is_object()) {
    base::Error err = base::Errorf("token payload is a JSON %s, not an object", claims.type_name());
    logging::Errorf("json decoding failed: %v", err);
    return std::unexpected(err);
  }
  return std::pair{claimText(claims, "orgId"), claimText(claims, "userId")};
}

}  // namespace wukd::util
