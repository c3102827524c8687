// Line destinations: the standard streams and a fan-out over several
// writers.
//
// Every write goes straight to the file descriptor (nothing is buffered), so
// a line is complete in the destination when Write returns, also right
// before a fatal exit. The writers may be used from any thread; the logger
// calls them under its lock.
#pragma once

#include <memory>
#include <mutex>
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

// Writes each line to every destination in order, whatever happened to the
// others: a closed or broken standard output does not keep lines out of the
// log file. A failing destination is reported once: the line on which it
// starts to fail returns its error, and later lines it also fails succeed
// quietly. A destination that takes a line again is back in order, so its
// next failure is reported again. When several destinations start to fail on
// one line, their errors are joined with "; ". Never counts as a terminal.
class FanoutWriter : public Writer {
 public:
  explicit FanoutWriter(std::vector<std::shared_ptr<Writer>> destinations)
      : destinations_(std::move(destinations)), failing_(destinations_.size(), false) {}

  base::Status Write(std::string_view line) override;

 private:
  const std::vector<std::shared_ptr<Writer>> destinations_;
  std::mutex mu_;
  std::vector<bool> failing_;  // guarded by mu_, one per destination
};

}  // namespace logging
