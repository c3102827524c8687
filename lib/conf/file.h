// A file as a configuration source: the whole file is read and handed to a
// parser.
//
// Errors read like the system's reports: "open PATH: no such file or
// directory", "read PATH: is a directory"; parser errors are passed on as
// they are.
//
// Thread-safe if the parser is.
#pragma once

#include <string>

#include "lib/conf/loader.h"

namespace conf {

class FileSource : public Source {
 public:
  // The parser must outlive the source.
  FileSource(std::string path, const Parser& parser) : path_(std::move(path)), parser_(&parser) {}

  base::Result<Map> Read() const override;

 private:
  std::string path_;
  const Parser* parser_;
};

// The whole content of a file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace conf
