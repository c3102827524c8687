/*
 * Renders a log record as text appended to the caller's string. The first Format call asks its
 * writer whether it is a terminal, and that answer picks the plain or coloured form for the rest
 * of the formatter's life. Both forms send the fields through ForEachField, which settles key
 * clashes, and write field values with AppendValue; the coloured form leaves the message itself
 * unquoted. AppendRfc3339 supplies the time wherever it is printed in full.
 */
#include "lib/log/text_formatter.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#include "lib/base/ascii.h"
#include "lib/base/utf8.h"
#include "lib/log/value.h"

namespace logging {
namespace {

bool IsFixedKey(std::string_view key) { return key == "time" || key == "level" || key == "msg"; }

// Calls f(key, value) for every field in the order of the written keys, with
// the fixed keys moved to "fields.<key>". A moved field replaces a field
// that already had that name.
template <class F>
void ForEachField(const Fields& fields, F&& f) {
  bool clash = std::any_of(fields.begin(), fields.end(),
                           [](const auto& kv) { return IsFixedKey(kv.first); });
  // Without a clash the fields pass straight through, with no map built and no key copied.
  if (!clash) {
    for (const auto& [k, v] : fields) f(std::string_view(k), std::string_view(v));
    return;
  }
  // Keys are owned strings because "fields." + k is a temporary; the values stay views into
  // fields, which outlives this map.
  std::map<std::string, std::string_view> moved;
  for (const auto& [k, v] : fields) {
    if (!IsFixedKey(k)) moved.emplace(k, v);
  }
  // This pass runs after the other keys so that the assignment overwrites: with msg=new and
  // fields.msg=old, only fields.msg=new remains.
  for (const auto& [k, v] : fields) {
    if (IsFixedKey(k)) moved["fields." + k] = v;
  }
  for (const auto& [k, v] : moved) f(std::string_view(k), v);
}

int LevelColour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    case Level::kDebug:
    case Level::kTrace:
      return 37;
  }
  // Reached only by a level value outside the cases above.
  return 36;
}

}  // namespace

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past, so half a second before the epoch becomes -1, not 0.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, n);
  long off = tm.tm_gmtoff / 60;  // whole minutes, as the layout shows them
  if (off == 0) {
    out += 'Z';
    return;
  }
  // The sign comes off before the division, so -210 minutes gives 3 and 30 and prints as -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  out.append(buf, n);
}

void TextFormatter::Format(const Record& record, const Writer& writer, std::string& out) {
  std::call_once(terminal_once_, [&] { coloured_ = writer.IsTerminal(); });
  if (coloured_) {
    FormatColoured(record, out);
  } else {
    FormatPlain(record, out);
  }
}

void TextFormatter::FormatPlain(const Record& record, std::string& out) const {
  out += "time=";
  std::string time;
  AppendRfc3339(time, record.time);
  AppendValue(out, time);
  out += " level=";
  AppendValue(out, LevelName(record.level));
  if (!record.message.empty()) {
    out += " msg=";
    AppendValue(out, record.message);
  }
  ForEachField(record.fields, [&](std::string_view k, std::string_view v) {
    out += ' ';
    out += k;
    out += '=';
    AppendValue(out, v);
  });
  out += '\n';
}

void TextFormatter::FormatColoured(const Record& record, std::string& out) const {
  const int colour = LevelColour(record.level);
  char buf[64];
  std::string level(LevelName(record.level).substr(0, 4));
  for (char& c : level) c = base::AsciiUpper(c);
  int n = std::snprintf(buf, sizeof buf, "\x1b[%dm%s\x1b[0m", colour, level.c_str());
  out.append(buf, n);
  if (options_.full_timestamp) {
    out += '[';
    AppendRfc3339(out, record.time);
    out += ']';
  } else {
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(record.since_start).count();
    // The width is a minimum: 12 gives [0012], 12345 gives [12345].
    n = std::snprintf(buf, sizeof buf, "[%04lld]", secs);
    out.append(buf, n);
  }
  out += ' ';
  std::string_view message = record.message;
  if (message.ends_with('\n')) message.remove_suffix(1);
  out += message;
  // Counts characters, so a four-character message of five bytes gets 40 spaces; 44 or more
  // characters get none.
  for (size_t width = base::RuneCount(message); width < 44; ++width) out += ' ';
  out += ' ';
  ForEachField(record.fields, [&](std::string_view k, std::string_view v) {
    int m = std::snprintf(buf, sizeof buf, " \x1b[%dm", colour);
    out.append(buf, m);
    out += k;
    out += "\x1b[0m=";
    AppendValue(out, v);
  });
  out += '\n';
}

}  // namespace logging
