#include "lib/log/log.h"

#include <unistd.h>

#include <cstdlib>

#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"

namespace logging {
namespace {

// A line longer than this does not keep its buffer's memory after the write.
constexpr size_t kMaxKeptBuffer = 64 * 1024;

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
  std::lock_guard lock(mu_);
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

void Logger::Write(Level level, const Fields& fields, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const auto since_start = std::chrono::steady_clock::now() - start_;
  {
    std::lock_guard lock(mu_);
    buffer_.clear();
    formatter_->Format(Record{now, level, message, fields, since_start}, *out_, buffer_);
    if (auto st = out_->Write(buffer_); !st) ReportWriteFailure(st.error());
    if (buffer_.capacity() > kMaxKeptBuffer) std::string().swap(buffer_);
  }
  if (level <= Level::kFatal) Exit(1);
}

void Logger::WriteBlock(Level level, const Fields& fields,
                        const std::vector<std::string_view>& messages) {
  const auto since_start = std::chrono::steady_clock::now() - start_;
  std::lock_guard lock(mu_);
  for (std::string_view message : messages) {
    buffer_.clear();
    formatter_->Format(
        Record{std::chrono::system_clock::now(), level, message, fields, since_start}, *out_,
        buffer_);
    if (auto st = out_->Write(buffer_); !st) ReportWriteFailure(st.error());
  }
  if (buffer_.capacity() > kMaxKeptBuffer) std::string().swap(buffer_);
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
