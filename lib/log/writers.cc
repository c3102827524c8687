/*
 * Delivers log lines to file descriptors and to groups of writers. FdWriter repeats write until
 * the line is out or an error ends it; FanoutWriter tries each destination and uses one flag per
 * destination to tell a new failure from a continuing one.
 */
#include "lib/log/writers.h"

#include <unistd.h>

#include <cerrno>

#include "lib/base/os_error.h"

namespace logging {

base::Status FdWriter::Write(std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      // A signal came before any byte was written, so the same rest is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::PathErrorText("write", name_, errno));
    }
    // Without this, a write that takes nothing would be repeated forever.
    if (n == 0) return base::Fail(base::PathErrorText("write", name_, EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

bool FdWriter::IsTerminal() const { return ::isatty(fd_) == 1; }

std::shared_ptr<Writer> StdoutWriter() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed at
  // exit.
  static const auto* writer =
      new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout"));
  return *writer;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto* writer =
      new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr"));
  return *writer;
}

base::Status FanoutWriter::Write(std::string_view line) {
  // Held for the whole loop, so lines from several threads reach the destinations in the same
  // order.
  std::lock_guard lock(mu_);
  std::string newly_failed;
  for (size_t i = 0; i < destinations_.size(); ++i) {
    auto st = destinations_[i]->Write(line);
    if (st) {
      failing_[i] = false;
      continue;
    }
    if (failing_[i]) continue;  // reported when it started to fail
    failing_[i] = true;
    if (!newly_failed.empty()) newly_failed += "; ";
    newly_failed += st.error().text();
  }
  if (!newly_failed.empty()) return base::Fail(std::move(newly_failed));
  return {};
}

}  // namespace logging
