/*
 * Reads and writes whole files through binary streams, so NUL bytes and line ends pass unchanged.
 */
#include "lib/testutil/files.h"

#include <fstream>
#include <sstream>

namespace testutil {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, std::string_view body) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Closing flushes the buffer, so a failed flush still shows in the result.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace testutil
