// A file as a configuration source: the whole file is read and handed to a
// parser.
//
// Only a regular file (or a symbolic link to one) is read, and only up to a
// bound when one is given: the path is opened without blocking (a FIFO with
// no writer does not hold the caller up) and the opened descriptor is
// checked, so what is read is what was checked. A FIFO, a device or a
// socket is refused with reason kNotRegularFile, a file past the bound with
// kFileTooLarge; the parser's errors keep their text and get kParseFailed.
//
// Errors read like the system's reports: "open PATH: no such file or
// directory", "read PATH: is a directory", "read PATH: not a regular file
// (a FIFO)", "read PATH: file too large: 2097152 bytes, more than 1048576".
//
// Thread-safe if the parser is.
#pragma once

#include <cstddef>
#include <string>

#include "lib/conf/loader.h"

namespace conf {

// base::Error::reason() of the refusals and of the parser's errors.
inline constexpr char kNotRegularFile[] = "not_regular_file";
inline constexpr char kFileTooLarge[] = "file_too_large";
inline constexpr char kParseFailed[] = "parse_failed";

class FileSource : public Source {
 public:
  // The parser must outlive the source. `max_bytes` 0: no bound.
  FileSource(std::string path, const Parser& parser, size_t max_bytes = 0)
      : path_(std::move(path)), parser_(&parser), max_bytes_(max_bytes) {}

  base::Result<Map> Read() const override;

 private:
  std::string path_;
  const Parser* parser_;
  size_t max_bytes_;
};

// The whole content of a regular file, at most `max_bytes` of it (0: no
// bound); the refusals as for FileSource.
base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 0);

}  // namespace conf
