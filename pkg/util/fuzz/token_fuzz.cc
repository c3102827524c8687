// libFuzzer target for the reading of the platform access token's claims
// (wukd::util::DecodePayload): the segments, the base64url payload and its
// JSON.
//
// Input: one mode byte, then either the token itself (mode bit 0 clear) or
// two NUL-separated claims (bit 0 set) made into a token here: a header, the
// payload {"orgId": ..., "userId": ...} in unpadded base64url, a signature.
// A made token must give its claims back, whatever text they hold. For any
// token, neither the error text nor the log lines may quote the token's
// payload segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/base/base64.h"
#include "lib/log/log.h"
#include "pkg/util/token.h"

namespace {

// Keeps what the standard logger writes.
class Keep : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    text.append(line);
    return {};
  }
  std::string text;
};

Keep& Log() {
  static Keep* keep = [] {
    auto k = std::make_shared<Keep>();
    logging::StandardLogger().SetOutput(k);
    static std::shared_ptr<Keep> owner = k;
    return k.get();
  }();
  return *keep;
}

std::string Base64Url(std::string_view in) {
  std::string out = base::EncodeBase64(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

void CheckQuiet(std::string_view token) {
  Keep& log = Log();
  log.text.clear();
  auto claims = wukd::util::DecodePayload(token);
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  if (payload.size() < 8) return;
  if (!claims && claims.error().text().find(payload) != std::string::npos) std::abort();
  if (log.text.find(payload) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(data[0] & 1)) {
    CheckQuiet(in);
    return 0;
  }
  std::size_t nul = in.find('\0');
  std::string org(in.substr(0, nul));
  std::string user(nul == std::string_view::npos ? "" : in.substr(nul + 1));
  nlohmann::json payload = {{"orgId", org}, {"userId", user}};
  std::string json;
  try {
    json = payload.dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // not UTF-8: no JSON text carries it
  }
  std::string token = "eyJhbGciOiJIUzI1NiJ9." + Base64Url(json) + ".c2ln";
  auto claims = wukd::util::DecodePayload(token);
  if (!claims || claims->first != org || claims->second != user) std::abort();
  CheckQuiet(token);
  return 0;
}
