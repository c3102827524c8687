// Placeholder implementation so that dependants compile; the full logger
// (formatters, writers) replaces it.
#include "lib/log/log.h"

#include <unistd.h>

#include <cstdlib>

namespace logging {
namespace {

class StderrWriter : public Writer {
 public:
  base::Status Write(std::string_view line) override {
    if (::write(2, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return base::Fail("short write");
    return {};
  }
};

class SimpleFormatter : public Formatter {
 public:
  void Format(const Record& r, const Writer&, std::string& out) override {
    out += "level=";
    out += LevelName(r.level);
    out += " msg=";
    out += base::Quote(r.message);
    for (const auto& [k, v] : r.fields) out += " " + k + "=" + base::Quote(v);
    out += '\n';
  }
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)),
      start_(std::chrono::steady_clock::now()),
      out_(std::make_shared<StderrWriter>()),
      formatter_(std::make_unique<SimpleFormatter>()),
      exit_func_([](int code) { std::_Exit(code); }) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}
void Logger::SetFormatter(std::unique_ptr<Formatter> f) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}
void Logger::SetExitFunc(std::function<void(int)> f) {
  std::lock_guard lock(mu_);
  exit_func_ = std::move(f);
}

void Logger::Write(Level level, const Fields& fields, std::string_view message) {
  std::function<void(int)> exit_func;
  {
    std::lock_guard lock(mu_);
    buffer_.clear();
    formatter_->Format(Record{std::chrono::system_clock::now(), level, message, fields}, *out_, buffer_);
    (void)out_->Write(buffer_);
    exit_func = exit_func_;
  }
  if (level <= Level::kFatal) exit_func(1);
}

Logger& StandardLogger() {
  static Logger* logger = new Logger();  // never destroyed: used until exit
  return *logger;
}

Entry Entry::WithField(std::string key, const base::FormatArg& value) const {
  Fields f = fields_;
  f[std::move(key)] = value.text;
  return Entry(*logger_, std::move(f));
}

Entry Entry::WithFields(std::initializer_list<std::pair<std::string, base::FormatArg>> fields) const {
  Fields f = fields_;
  for (const auto& [k, v] : fields) f[k] = v.text;
  return Entry(*logger_, std::move(f));
}

}  // namespace logging
