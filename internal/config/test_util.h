// Test helpers of the configuration stores: a scoped environment, a
// temporary directory and a log capture. Test code only, one thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/conf/env.h"
#include "lib/log/log.h"

namespace wukd::config::testing {

// Clears HOME and every variable whose name begins with "WUK" for the
// lifetime of the object, and puts them back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const std::string& e : conf::ProcessEnviron()) {
      std::string name = e.substr(0, e.find('='));
      if (name.starts_with("WUK") || name.starts_with("wuk") || name == "HOME") {
        saved_[name] = e.substr(name.size() + 1);
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const std::string& name : touched_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Set(const std::string& name, const std::string& value) {
    touched_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::string> saved_;
  std::vector<std::string> touched_;
};

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wukd_config_test.XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty())
      std::system(("chmod -R u+rwx '" + path_ + "'; rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

// One captured log entry.
struct Line {
  logging::Level level;
  std::string message;
  logging::Fields fields;
};

// Sends the standard logger's entries to a list (at debug level) while it
// lives; fatal entries are written to standard error as
// "LEVEL|MESSAGE|k=v|k=v" so that death tests can match them.
class LogCapture {
 public:
  LogCapture() {
    auto& logger = logging::StandardLogger();
    logger.SetLevel(logging::Level::kDebug);
    logger.SetFormatter(std::make_unique<Form>(lines_));
    logger.SetOutput(std::make_shared<Stderr>());
  }
  ~LogCapture() {
    auto& logger = logging::StandardLogger();
    logger.SetLevel(logging::Level::kInfo);
    logger.SetFormatter(std::make_unique<Form>(nullptr));
  }
  const std::vector<Line>& lines() const { return *lines_; }
  void Clear() { lines_->clear(); }
  // Messages logged at a level.
  std::vector<const Line*> At(logging::Level level) const {
    std::vector<const Line*> out;
    for (const Line& l : *lines_) {
      if (l.level == level) out.push_back(&l);
    }
    return out;
  }

 private:
  class Stderr : public logging::Writer {
   public:
    base::Status Write(std::string_view line) override {
      if (!line.empty()) (void)!::write(2, line.data(), line.size());
      return {};
    }
  };
  class Form : public logging::Formatter {
   public:
    explicit Form(std::shared_ptr<std::vector<Line>> lines) : lines_(std::move(lines)) {}
    void Format(const logging::Record& r, const logging::Writer&, std::string& out) override {
      if (lines_ && r.level > logging::Level::kFatal) {
        lines_->push_back(Line{r.level, std::string(r.message), r.fields});
        return;
      }
      out += std::string(logging::LevelName(r.level)) + "|" + std::string(r.message);
      for (const auto& [k, v] : r.fields) out += "|" + k + "=" + v;
      out += '\n';
    }

   private:
    std::shared_ptr<std::vector<Line>> lines_;
  };

  std::shared_ptr<std::vector<Line>> lines_ = std::make_shared<std::vector<Line>>();
};

}  // namespace wukd::config::testing
