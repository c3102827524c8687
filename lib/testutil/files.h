// Test helpers: a whole file read or written in one call. Test code only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testutil {

// The file's bytes; nullopt when it cannot be opened.
std::optional<std::string> ReadFile(const std::string& path);

// Creates or truncates the file and writes body; false when that fails.
bool WriteFile(const std::string& path, std::string_view body);

}  // namespace testutil
