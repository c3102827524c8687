#include "lib/http/handler.h"

#include <strings.h>

#include <algorithm>

namespace http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(list_.begin(), list_.end(),
                            [&](const Header& h) { return SameName(h.name, name); });
  if (first == list_.end()) {
    list_.push_back({std::move(name), std::move(value)});
    return;
  }
  first->name = std::move(name);
  first->value = std::move(value);
  auto rest = std::remove_if(first + 1, list_.end(),
                             [&](const Header& h) { return SameName(h.name, first->name); });
  list_.erase(rest, list_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return SameName(h.name, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Header& h : list_) {
    if (SameName(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : list_) {
    if (SameName(h.name, name)) out.push_back(h.value);
  }
  return out;
}

Response PlainTextError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body.push_back('\n');
  return r;
}

}  // namespace http
