// Definitions of the lib/http handler helpers for building the tests of this
// library while the HTTP library itself is not part of the build.
#include "lib/http/handler.h"

#include <strings.h>

namespace http {
namespace {
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}
void Headers::Remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return Same(h.name, name); });
}
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& h : list_) {
    if (Same(h.name, name)) return h.value;
  }
  return std::nullopt;
}
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : list_) {
    if (Same(h.name, name)) out.push_back(h.value);
  }
  return out;
}
Response PlainTextError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.headers.Add("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}
}  // namespace http
