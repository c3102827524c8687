// The text formatter: one key=value line per entry.
//
// Plain form: time (RFC 3339, local zone), level, msg (only when the message
// is not empty), then the fields in byte order of their keys; a field named
// time, level or msg is written as "fields.<key>". Values follow value.h.
//
// Coloured form, chosen once at the first entry when the writer is a
// terminal: the level in its colour as four upper-case letters, the seconds
// since the logger's start in brackets (or the full time when full_timestamp
// is set), the message without a trailing newline in a 44-character column,
// then the fields with coloured keys.
//
// Called by the logger under its lock; not for concurrent use on its own.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "lib/log/log.h"

namespace logging {

struct TextFormatterOptions {
  // The coloured form shows the entry's time instead of the seconds since
  // start.
  bool full_timestamp = false;
};

class TextFormatter : public Formatter {
 public:
  TextFormatter() = default;
  explicit TextFormatter(TextFormatterOptions options) : options_(options) {}

  void Format(const Record& record, const Writer& writer, std::string& out) override;

 private:
  void FormatPlain(const Record& record, std::string& out) const;
  void FormatColoured(const Record& record, std::string& out) const;

  TextFormatterOptions options_;
  std::once_flag terminal_once_;
  bool coloured_ = false;
};

// Appends t as RFC 3339 in the local time zone, to the second: "Z" for UTC,
// otherwise the offset as +hh:mm or -hh:mm.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace logging
