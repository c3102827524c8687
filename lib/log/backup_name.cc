/*
 * Builds a backup's file name from a log path and a time, and recovers the time from such a name.
 * BackupName gets its timestamp from BackupTimeText; TimeFromBackupName strips the prefix and
 * extension and hands the middle to ParseBackupTime. Both directions share one fixed 23-character
 * layout, so the format string and the parser's offsets must change together.
 */
#include "lib/log/backup_name.h"

#include <cstdio>

#include "lib/base/path.h"

namespace logging {
namespace {

using std::chrono::system_clock;

// Reads exactly `digits` decimal digits at text[pos].
std::optional<int> Digits(std::string_view text, size_t pos, size_t digits) {
  // Signs and spaces fail the digit test below; "04" gives 0, then 0 * 10 + 4 = 4.
  if (pos + digits > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string BackupTimeText(system_clock::time_point t) {
  // Floor rather than a cast, so that a time before 1970 falls on the earlier day and its time of
  // day stays non-negative.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::milliseconds>(t - days));
  char buf[40];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return std::string(buf, n);
}

std::string BackupName(std::string_view path, system_clock::time_point now) {
  std::string_view file = base::BaseName(path);
  std::string_view ext = base::Extension(file);
  std::string name(file.substr(0, file.size() - ext.size()));
  name += '-';
  name += BackupTimeText(now);
  name += ext;
  return base::JoinPath(base::DirName(path), name);
}

std::optional<system_clock::time_point> ParseBackupTime(std::string_view text) {
  // 2006-01-02T15-04-05.000
  if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != '-' ||
      text[16] != '-' || text[19] != '.') {
    return std::nullopt;
  }
  auto year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  auto hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  auto milli = Digits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year),
                                  std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  // Digits yields no negatives, so upper bounds are enough; ok() turns down dates such as
  // 2023-02-29.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return system_clock::time_point(std::chrono::sys_days(ymd)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second) +
         std::chrono::milliseconds(*milli);
}

std::optional<system_clock::time_point> TimeFromBackupName(std::string_view name,
                                                           std::string_view prefix,
                                                           std::string_view ext) {
  // The length test keeps prefix and ext from overlapping: with "wuk." and ".log", wuk.log matches
  // at both ends by sharing its dot, and 7 - 4 - 4 below would wrap around.
  if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) ||
      !name.ends_with(ext)) {
    return std::nullopt;
  }
  return ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
}

}  // namespace logging
