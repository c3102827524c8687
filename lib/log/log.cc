#include "lib/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"

namespace logging {
namespace {

// A line longer than this does not keep its buffer's memory after the write.
constexpr size_t kMaxKeptBuffer = 64 * 1024;
// Line buffers kept for reuse.
constexpr size_t kKeptLines = 64;
// Lines waiting for a writer that does not return; past it callers wait.
constexpr size_t kMaxPendingLines = 8192;

void ReportWriteFailure(const base::Error& err) {
  std::string text = base::Sprintf("Failed to write to log, %v\n", err);
  (void)StderrWriter()->Write(text);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)),
      start_(std::chrono::steady_clock::now()),
      out_(StderrWriter()),
      formatter_(std::make_unique<TextFormatter>()),
      exit_func_([](int code) { std::_Exit(code); }) {}

std::shared_ptr<Writer> Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::unique_lock lock(mu_);
  // What is formatted goes to the output it was formatted for; held lines
  // are written now rather than waited for (their thread may be this one).
  for (;;) {
    written_cv_.wait(lock, [&] { return !writing_; });
    if (pending_.empty()) break;
    Drain(lock);
  }
  std::swap(out_, out);
  return out;
}

std::unique_ptr<Formatter> Logger::SetFormatter(std::unique_ptr<Formatter> f) {
  std::lock_guard lock(mu_);
  std::swap(formatter_, f);
  return f;
}

void Logger::SetExitFunc(std::function<void(int)> f) {
  std::lock_guard lock(mu_);
  exit_func_ = std::move(f);
}

void Logger::Exit(int code) {
  std::function<void(int)> exit_func;
  {
    std::lock_guard lock(mu_);
    exit_func = exit_func_;
  }
  exit_func(code);
}

void Logger::FormatLocked(Level level, const Fields& fields, std::string_view message,
                          std::chrono::system_clock::time_point now,
                          std::chrono::steady_clock::duration since_start) {
  std::string line;
  if (!spare_.empty()) {
    line = std::move(spare_.back());
    spare_.pop_back();
    line.clear();
  }
  formatter_->Format(Record{now, level, message, fields, since_start}, *out_, line);
  pending_.push_back(std::move(line));
  ++formatted_;
}

uint64_t Logger::Emit(std::unique_lock<std::mutex>& lock) {
  uint64_t mine = formatted_;
  if (writing_ && pending_.size() > kMaxPendingLines) {
    // The output stopped taking lines: hold callers up instead of growing.
    written_cv_.wait(lock, [&] { return !writing_ || pending_.size() <= kMaxPendingLines; });
  }
  if (!writing_) Drain(lock);
  lock.unlock();
  return mine;
}

void Logger::Drain(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  std::vector<std::string> batch;
  while (!pending_.empty()) {
    batch.swap(pending_);
    uint64_t upto = formatted_;
    std::shared_ptr<Writer> out = out_;
    lock.unlock();
    // Outside the lock: other threads format (and return) meanwhile.
    for (std::string& line : batch) {
      if (auto st = out->Write(line); !st) {
        ReportWriteFailure(st.error());
        ReportOnOutput(lock, *out, st.error());
      }
      if (line.capacity() > kMaxKeptBuffer) std::string().swap(line);
    }
    lock.lock();
    written_ = upto;
    written_cv_.notify_all();
    for (std::string& line : batch) {
      if (spare_.size() < kKeptLines) spare_.push_back(std::move(line));
    }
    batch.clear();
  }
  writing_ = false;
  written_cv_.notify_all();
}

void Logger::ReportOnOutput(std::unique_lock<std::mutex>& lock, Writer& out,
                            const base::Error& err) {
  // The destinations that still take lines (a fan-out reports a failing one
  // once, and passes it by quietly from then on) carry the failure too, so
  // that a log file that stops is seen where the lines still go. A failure
  // of this line itself would only repeat the report just made.
  const auto now = std::chrono::system_clock::now();
  const auto since_start = std::chrono::steady_clock::now() - start_;
  const std::string message = base::Sprintf("Failed to write to log, %v", err);
  const Fields none;
  std::string notice;
  lock.lock();
  formatter_->Format(Record{now, Level::kError, message, none, since_start}, *out_, notice);
  lock.unlock();
  (void)out.Write(notice);
}

void Logger::Write(Level level, const Fields& fields, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const auto since_start = std::chrono::steady_clock::now() - start_;
  std::unique_lock lock(mu_);
  FormatLocked(level, fields, message, now, since_start);
  uint64_t mine = Emit(lock);
  if (level <= Level::kFatal) {
    // The line is out before the process ends.
    lock.lock();
    written_cv_.wait(lock, [&] { return written_ >= mine; });
    lock.unlock();
    Exit(1);
  }
}

void Logger::WriteBlock(Level level, const Fields& fields,
                        const std::vector<std::string_view>& messages) {
  const auto since_start = std::chrono::steady_clock::now() - start_;
  std::unique_lock lock(mu_);
  for (std::string_view message : messages) {
    FormatLocked(level, fields, message, std::chrono::system_clock::now(), since_start);
  }
  Emit(lock);
}

Logger& StandardLogger() {
  // Destroyed at exit, last of the process-wide objects (it is made first),
  // once main has joined the threads that log.
  static Logger logger;
  return logger;
}

Entry Entry::WithField(std::string key, const base::FormatArg& value) const {
  Fields f = fields_;
  f[std::move(key)] = value.text;
  return Entry(*logger_, std::move(f));
}

Entry Entry::WithFields(
    std::initializer_list<std::pair<std::string, base::FormatArg>> fields) const {
  Fields f = fields_;
  for (const auto& [k, v] : fields) f[k] = v.text;
  return Entry(*logger_, std::move(f));
}

}  // namespace logging
