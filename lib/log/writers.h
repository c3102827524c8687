// Line destinations: the standard streams and a fan-out over several
// writers.
//
// Every write goes straight to the file descriptor (nothing is buffered), so
// a line is complete in the destination when Write returns, also right
// before a fatal exit. The writers keep no state between lines and may be
// used from any thread; the logger calls them under its lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.h"

namespace logging {

// Writes to a file descriptor it does not own. A terminal when isatty says
// so. Errors read "write <name>: <reason>".
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  base::Status Write(std::string_view line) override;
  bool IsTerminal() const override;

 private:
  int fd_;
  std::string name_;
};

// The process's standard output and standard error (one shared instance
// each).
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Writes each line to every destination in order and stops at the first one
// that fails, returning its error; later destinations miss that line. Never
// counts as a terminal.
class FanoutWriter : public Writer {
 public:
  explicit FanoutWriter(std::vector<std::shared_ptr<Writer>> destinations)
      : destinations_(std::move(destinations)) {}

  base::Status Write(std::string_view line) override;

 private:
  std::vector<std::shared_ptr<Writer>> destinations_;
};

}  // namespace logging
