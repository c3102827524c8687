// Daemon settings that live beside the configuration record rather than in
// it, so that ListConfigs and the record's decoding stay as they are:
//
//   WUKD_ALLOWED_HOSTS      host names the API answers to besides IP
//                           literals, "localhost" and the listen host;
//                           separated by commas ("wukd.lan, box.local")
//   WUKD_UPLOAD_RATE_LIMIT  bytes per second shared by all uploads; a number
//                           with an optional suffix K, M, G (1000-based) or
//                           KiB, MiB, GiB (1024-based); 0 or unset: no limit
//   WUKD_MAX_UPLOADS        uploads transferring at once, 1 to 64; the others
//                           wait their turn in TRANSMITTING at 0%; unset: 4
//   WUKD_RECORD_RETENTION   how long the records of an ended upload are kept:
//                           a whole number with a unit d, h, m or s ("30d",
//                           "36h"); unset or blank: 30 days
//
// Names follow the other WUKD_ variables: the part after the prefix is
// matched ignoring letter case. An empty value, or one of blanks only, counts
// as unset (as "NAME=" in an environment file).
//
//   LoadDaemonSettings();                            // start-up, once
//   int64_t limit = DaemonSettings().uploadRateLimit;  // afterwards
//
// LoadDaemonSettings runs once during start-up on the main thread and ends
// the process (fatal, naming the setting and its value) when a non-empty
// value does not parse. Afterwards the settings are only read, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace wukd::config {

struct DaemonSettingsRecord {
  std::vector<std::string> allowedHosts;  // lower case, no blanks, no empties
  int64_t uploadRateLimit = 0;            // bytes per second; 0: no limit
  int maxUploads = 4;                     // uploads transferring at once
  std::chrono::seconds recordRetention = std::chrono::hours(24 * 30);  // records of ended uploads
};

// The process-wide settings.
DaemonSettingsRecord& DaemonSettings();

// Replaces the settings with those of the process's WUKD_ variables.
void LoadDaemonSettings();

// "20MiB" -> 20971520, "1.5K" -> 1500, "0" -> 0. Fails on anything else.
base::Result<int64_t> ParseByteRate(std::string_view text);

// "8" -> 8. Fails on anything but a whole number from 1 to 64.
base::Result<int> ParseUploadCount(std::string_view text);

// "30d" -> 30 days, "36h", "90m", "3600s". Fails on anything else, on 0 and
// beyond 100 years.
base::Result<std::chrono::seconds> ParseRetention(std::string_view text);

// "a.example, B.example,," -> {"a.example", "b.example"}. A name holding
// anything but letters, digits, "-", "." and "_" fails.
base::Result<std::vector<std::string>> ParseHostList(std::string_view text);

}  // namespace wukd::config
