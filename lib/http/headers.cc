/*
 * Looks up and edits header fields by scanning one vector from the front. No index is kept beside
 * it, so a change has nothing else to update. Get and Values return views into the stored strings,
 * which a later change to the list can leave dangling.
 */
#include "lib/http/headers.h"

#include <algorithm>

#include "lib/base/ascii.h"

namespace http {

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(list_.begin(), list_.end(),
                            [&](const Header& h) { return base::EqualFold(h.name, name); });
  if (first == list_.end()) {
    list_.push_back({std::move(name), std::move(value)});
    return;
  }
  first->name = std::move(name);
  first->value = std::move(value);
  // Compares with first->name because `name` has been moved from; starting at first + 1 spares the
  // field just written.
  auto rest = std::remove_if(first + 1, list_.end(),
                             [&](const Header& h) { return base::EqualFold(h.name, first->name); });
  list_.erase(rest, list_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return base::EqualFold(h.name, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Header& h : list_) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : list_) {
    if (base::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

}  // namespace http
