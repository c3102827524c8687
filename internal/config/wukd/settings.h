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
//   auto settings = ReadDaemonSettings({"WUKD_MAX_UPLOADS=2"});  // or a failure
//   DaemonSettingsRecord settings = LoadDaemonSettings();       // start-up
//
// There is no process-wide copy: start-up makes the record and hands it to
// whatever needs it (API server, HTTP options, file service, rate limiter).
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

// The settings that the WUKD_ variables among `environ` (NAME=VALUE entries)
// give. A non-empty value that does not parse fails with
// "Invalid setting NAME: "VALUE": why", NAME as documented above.
base::Result<DaemonSettingsRecord> ReadDaemonSettings(std::vector<std::string> environ);

// ReadDaemonSettings of the process's environment; a failure ends the
// process (fatal, with the failure's text). For start-up, on the main thread,
// while no other thread changes the environment.
DaemonSettingsRecord LoadDaemonSettings();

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
