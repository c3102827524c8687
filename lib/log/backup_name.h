// Names of rotated log files: in the log file's directory, the base name
// without its extension, "-", the UTC time as 2006-01-02T15-04-05.000
// (milliseconds truncated), then the extension:
//   /home/u/.wuk/logs/wuk.log -> /home/u/.wuk/logs/wuk-2023-04-11T03-27-24.123.log
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

std::string BackupName(std::string_view path, std::chrono::system_clock::time_point now);

// The UTC time in "2006-01-02T15-04-05.000" form, for backup names.
std::string BackupTimeText(std::chrono::system_clock::time_point t);

// Reads that form back; nullopt unless it is exactly that form with a real
// date and time of day.
std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view text);

// The time in a backup's file name: name must be prefix, a backup time and
// then ext. For wuk.log the prefix is "wuk-" and the ext ".log" (or ".log.gz").
std::optional<std::chrono::system_clock::time_point> TimeFromBackupName(std::string_view name,
                                                                        std::string_view prefix,
                                                                        std::string_view ext);

}  // namespace logging
