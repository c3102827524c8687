// The process-wide structured logger.
//
// Entries carry a level, a message formatted from a Go-style template (see
// lib/base/format.h) and sorted key=value fields. An entry below the
// threshold is dropped before its message is formatted. A line is formatted
// under the logger's lock and written by one thread at a time, so lines never
// interleave and the output sees them in the order they were formatted. A
// caller never waits for another thread's write: a line formatted while
// another thread writes is written by that thread right after its own (so
// it may go out just after Write returns), and a slow output or a writer
// that lost its core holds up no other caller. Fatal entries wait for their
// line, then end the process with status 1, running no clean-up.
//
//   logging::Infof("Start upload file: %s", path);
//   logging::WithField("addr", address).Fatalf("Listen failed: %v", err);
//   auto call = logging::WithFields({{"system", "grpc"}, {"span.kind", "server"}});
//   call.Log(logging::Level::kInfo, "finished unary call with code OK");
//
// The logger starts with its defaults: output to standard error, threshold
// info, the default text form (lib/log/text_formatter.h). The writers live in
// lib/log/writers.h and lib/log/rotating_writer.h.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/format.h"

namespace logging {

// Most severe first; the numbers are the levels' order.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Field values are kept in their default text form.
using Fields = std::map<std::string, std::string>;

// A destination of formatted lines.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the whole line or fails (a short write is a failure).
  virtual base::Status Write(std::string_view line) = 0;
  // Whether the destination is a terminal (colours the default form).
  virtual bool IsTerminal() const { return false; }
};

// One entry as the formatter sees it.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  const Fields& fields;
  // Time since the logger's start instant, taken with the entry's time.
  std::chrono::steady_clock::duration since_start{};
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the formatted line (with its newline) to out. `writer` is the
  // destination, for the terminal decision.
  virtual void Format(const Record& record, const Writer& writer, std::string& out) = 0;
};

class Logger {
 public:
  Logger();

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool IsLevelEnabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Both return what they replace, so that a caller can put it back; the
  // lines formatted before SetOutput go to the output they were meant for.
  std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> out);
  std::unique_ptr<Formatter> SetFormatter(std::unique_ptr<Formatter> formatter);
  // What a fatal entry calls after its line is written; std::_Exit(1) by
  // default. Tests replace it.
  void SetExitFunc(std::function<void(int)> exit_func);

  // Formats one line and writes it with one write to the output (here, or
  // by the thread writing at the moment, see above); a failed write is
  // reported on standard error as "Failed to write to log, <error>".
  // For kFatal and kPanic then calls the exit function with status 1. Does
  // not look at the threshold (callers do, before formatting the message).
  void Write(Level level, const Fields& fields, std::string_view message);

  // Writes one entry per message, formatted under one hold of the lock and
  // written one after another, so that a block of lines (a request trace)
  // stays together while other threads log. Not for kFatal or kPanic.
  void WriteBlock(Level level, const Fields& fields, const std::vector<std::string_view>& messages);

  // Calls the exit function.
  void Exit(int code);

  // When the logger was created (the coloured form counts seconds from it).
  std::chrono::steady_clock::time_point start() const { return start_; }

 private:
  // Appends the formatted lines of one entry (or block) to pending_, and
  // writes them unless another thread is writing. Returns the number of the
  // entry's last line. Under mu_ on entry; returns with it released.
  uint64_t Emit(std::unique_lock<std::mutex>& lock);
  // Writes pending_ until it is empty; the caller is the writing thread.
  void Drain(std::unique_lock<std::mutex>& lock);
  // After `out` failed a line with `err`: writes an error line saying so to
  // `out`. Called with mu_ released; returns with it released.
  void ReportOnOutput(std::unique_lock<std::mutex>& lock, Writer& out, const base::Error& err);
  // Formats one line at the end of pending_.
  void FormatLocked(Level level, const Fields& fields, std::string_view message,
                    std::chrono::system_clock::time_point now,
                    std::chrono::steady_clock::duration since_start);

  std::atomic<int> level_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable written_cv_;
  std::shared_ptr<Writer> out_;           // guarded by mu_
  std::unique_ptr<Formatter> formatter_;  // guarded by mu_
  std::function<void(int)> exit_func_;    // guarded by mu_
  // Formatted lines not yet written, in order, each for one write to out_,
  // and a spare list whose strings keep their memory for the next lines.
  std::vector<std::string> pending_;  // guarded by mu_
  std::vector<std::string> spare_;    // guarded by mu_
  bool writing_ = false;              // a thread is writing pending lines; guarded by mu_
  uint64_t formatted_ = 0;            // lines formatted so far; guarded by mu_
  uint64_t written_ = 0;              // of those, lines written (or failed); guarded by mu_
};

// The standard logger of the process.
Logger& StandardLogger();

// A set of fields bound to a logger; adding a field makes a new Entry.
class Entry {
 public:
  explicit Entry(Logger& logger) : logger_(&logger) {}
  Entry(Logger& logger, Fields fields) : logger_(&logger), fields_(std::move(fields)) {}

  Entry WithField(std::string key, const base::FormatArg& value) const;
  Entry WithFields(std::initializer_list<std::pair<std::string, base::FormatArg>> fields) const;
  const Fields& fields() const { return fields_; }

  void Log(Level level, std::string_view message) const {
    if (logger_->IsLevelEnabled(level)) logger_->Write(level, fields_, message);
  }

  template <class... A>
  void Logf(Level level, std::string_view tmpl, const A&... args) const {
    if (logger_->IsLevelEnabled(level))
      logger_->Write(level, fields_, base::Sprintf(tmpl, args...));
  }
  template <class... A>
  void Tracef(std::string_view t, const A&... a) const {
    Logf(Level::kTrace, t, a...);
  }
  template <class... A>
  void Debugf(std::string_view t, const A&... a) const {
    Logf(Level::kDebug, t, a...);
  }
  template <class... A>
  void Infof(std::string_view t, const A&... a) const {
    Logf(Level::kInfo, t, a...);
  }
  template <class... A>
  void Warnf(std::string_view t, const A&... a) const {
    Logf(Level::kWarning, t, a...);
  }
  template <class... A>
  void Errorf(std::string_view t, const A&... a) const {
    Logf(Level::kError, t, a...);
  }
  // Writes the entry (when fatal is enabled) and ends the process with
  // status 1. If a replaced exit function returns, the process aborts.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view t, const A&... a) const {
    if (logger_->IsLevelEnabled(Level::kFatal)) {
      logger_->Write(Level::kFatal, fields_, base::Sprintf(t, a...));
    } else {
      logger_->Exit(1);
    }
    std::abort();
  }

 private:
  Logger* logger_;
  Fields fields_;
};

inline Entry WithField(std::string key, const base::FormatArg& value) {
  return Entry(StandardLogger()).WithField(std::move(key), value);
}
inline Entry WithFields(std::initializer_list<std::pair<std::string, base::FormatArg>> fields) {
  return Entry(StandardLogger()).WithFields(fields);
}

template <class... A>
void Tracef(std::string_view t, const A&... a) {
  Entry(StandardLogger()).Tracef(t, a...);
}
template <class... A>
void Debugf(std::string_view t, const A&... a) {
  Entry(StandardLogger()).Debugf(t, a...);
}
template <class... A>
void Infof(std::string_view t, const A&... a) {
  Entry(StandardLogger()).Infof(t, a...);
}
template <class... A>
void Warnf(std::string_view t, const A&... a) {
  Entry(StandardLogger()).Warnf(t, a...);
}
template <class... A>
void Errorf(std::string_view t, const A&... a) {
  Entry(StandardLogger()).Errorf(t, a...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view t, const A&... a) {
  Entry(StandardLogger()).Fatalf(t, a...);
}

}  // namespace logging
