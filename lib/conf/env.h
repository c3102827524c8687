// The environment as a configuration source.
//
// Of the variables NAME=VALUE only those whose name begins with the prefix
// (compared exactly, letter case included) are taken. The prefix is removed,
// the rest of the name is lower-cased and every "_" becomes the delimiter, so
// APP_SERVER_PORT=80 with prefix "APP_" gives {"server": {"port": "80"}}. The
// value is everything after the first "=", unchanged. A variable whose name is
// the bare prefix gives an empty key and is dropped. Values are always texts.
// When two variables give the same key, the later one in the list wins.
//
// Thread-safe once constructed (Read only reads its copy of the list).
#pragma once

#include <string>
#include <vector>

#include "lib/conf/loader.h"

namespace conf {

class EnvSource : public Source {
 public:
  EnvSource(std::vector<std::string> environ, std::string prefix, std::string delim = ".")
      : environ_(std::move(environ)), prefix_(std::move(prefix)), delim_(std::move(delim)) {}

  base::Result<Map> Read() const override;

 private:
  std::vector<std::string> environ_;
  std::string prefix_;
  std::string delim_;
};

// The process's environment as NAME=VALUE entries. Call it only while no
// other thread changes the environment.
std::vector<std::string> ProcessEnviron();

}  // namespace conf
