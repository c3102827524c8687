/*
 * Turns WUKD_ environment variables into a settings record, with one parser for each kind of
 * value. ReadDaemonSettings loads the variables, looks each setting up by a dotted path and parses
 * the text it finds; a setting without text keeps the record's default. The first value that does
 * not parse ends the reading with an error that names the variable and quotes its text.
 * LoadDaemonSettings does the same for the process's own environment and treats an error as fatal.
 */
#include "internal/config/wukd/settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "lib/base/ascii.h"
#include "lib/base/format.h"
#include "lib/conf/env.h"
#include "lib/conf/loader.h"
#include "lib/log/log.h"

namespace wukd::config {
namespace {

// The rest of a name becomes the lookup path, with dots for underscores: WUKD_MAX_UPLOADS is read
// at "max.uploads".
constexpr char kEnvPrefix[] = "WUKD_";
// Far above any link; keeps the arithmetic of the rate limiter in range.
constexpr double kMaxByteRate = 1e15;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The result is a view into the caller's text and must not outlive it.
  return s;
}

// The text of a setting, if the environment gives it one. An empty or blank
// value counts as unset: an environment file often holds "NAME=" lines.
std::optional<std::string> lookup(const conf::Loader& loader, std::string_view path) {
  const conf::Map* v = loader.Get(path);
  if (!v || !v->is_string()) return std::nullopt;
  std::string text = v->get<std::string>();
  if (trimBlanks(text).empty()) return std::nullopt;
  // Returned untrimmed, so that an error quotes the value as it was given. The parsers trim for
  // themselves.
  return text;
}

std::unexpected<base::Error> invalid(std::string_view name, std::string_view text,
                                     const base::Error& why) {
  return base::Fail(base::Sprintf("Invalid setting %s: %q: %v", name, text, why));
}

}  // namespace

base::Result<int64_t> ParseByteRate(std::string_view text) {
  std::string_view s = trimBlanks(text);
  size_t digits = 0;
  // Splits "1.5K" into "1.5" and "K", which gives 1.5 * 1000 = 1500. A sign is not taken, so "-1"
  // leaves the number empty and fails.
  while (digits < s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[digits])) || s[digits] == '.'))
    ++digits;
  std::string_view number = s.substr(0, digits);
  std::string_view suffix = s.substr(digits);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::fixed);
  // The scan lets several dots through, but from_chars stops after "1.2" in "1.2.3", and the check
  // of end catches that.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return base::Fail("not a number of bytes per second");
  }
  struct Unit {
    std::string_view name;
    double factor;
  };
  static constexpr Unit kUnits[] = {
      {"", 1},         {"K", 1e3},         {"M", 1e6},           {"G", 1e9},
      {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}};
  for (const Unit& u : kUnits) {
    // The empty name matches a bare number, with factor 1. A blank before the unit stays in the
    // suffix, so "1 M" matches nothing.
    if (!base::EqualFold(suffix, u.name)) continue;
    double bytes = value * u.factor;
    // Must come before llround, whose result is unspecified for a value outside its range.
    if (!std::isfinite(bytes) || bytes > kMaxByteRate) return base::Fail("too large");
    return static_cast<int64_t>(std::llround(bytes));
  }
  return base::Fail("unknown unit, expected K, M, G, KiB, MiB or GiB");
}

base::Result<int> ParseUploadCount(std::string_view text) {
  std::string_view s = trimBlanks(text);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first character it cannot use, so "4.5" parses as 4 and only the check
  // of end refuses it.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value < 1 || value > 64) {
    return base::Fail("not a whole number from 1 to 64");
  }
  return value;
}

base::Result<std::chrono::seconds> ParseRetention(std::string_view text) {
  std::string_view s = trimBlanks(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // What follows the number, taken whole: "36h" leaves "h" and gives 36 * 3600 = 129600 seconds,
  // while "1.5d" leaves ".5d", which is no unit.
  std::string_view unit = s.substr(static_cast<size_t>(end - s.data()));
  int64_t factor = 0;
  if (unit == "d") factor = 86400;
  if (unit == "h") factor = 3600;
  if (unit == "m") factor = 60;
  if (unit == "s") factor = 1;
  constexpr int64_t kMost = 100LL * 366 * 86400;
  if (s.empty() || ec != std::errc() || end == s.data() || factor == 0) {
    return base::Fail("not a whole number with a unit d, h, m or s");
  }
  // Dividing the limit avoids an overflow in value * factor. For days the bound is 100 * 366 =
  // 36600, so "40000d" is refused.
  if (value <= 0 || value > kMost / factor) return base::Fail("not from 1s to 100 years");
  return std::chrono::seconds(value * factor);
}

base::Result<std::vector<std::string>> ParseHostList(std::string_view text) {
  std::vector<std::string> hosts;
  while (true) {
    size_t comma = text.find(',');
    // Without a comma, npos makes substr take all that is left.
    std::string_view item = trimBlanks(text.substr(0, comma));
    if (!item.empty()) {
      std::string host;
      for (char c : item) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') {
          // One bad name fails the whole list. A colon or slash is refused too, so neither "a:80"
          // nor a URL passes.
          return base::Fail(base::Sprintf("%q is not a host name", item));
        }
        host += base::AsciiLower(c);
      }
      hosts.push_back(std::move(host));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return hosts;
}

base::Result<DaemonSettingsRecord> ReadDaemonSettings(std::vector<std::string> environ) {
  DaemonSettingsRecord settings;
  conf::Loader loader(".");
  // An unreadable environment was reported by LoadDaemonConfig already.
  (void)loader.Load(conf::EnvSource(std::move(environ), kEnvPrefix));

  if (auto text = lookup(loader, "allowed.hosts")) {
    auto hosts = ParseHostList(*text);
    if (!hosts) return invalid("WUKD_ALLOWED_HOSTS", *text, hosts.error());
    settings.allowedHosts = std::move(*hosts);
  }
  if (auto text = lookup(loader, "upload.rate.limit")) {
    auto rate = ParseByteRate(*text);
    if (!rate) return invalid("WUKD_UPLOAD_RATE_LIMIT", *text, rate.error());
    settings.uploadRateLimit = *rate;
  }
  if (auto text = lookup(loader, "max.uploads")) {
    auto count = ParseUploadCount(*text);
    if (!count) return invalid("WUKD_MAX_UPLOADS", *text, count.error());
    settings.maxUploads = *count;
  }
  if (auto text = lookup(loader, "record.retention")) {
    auto keep = ParseRetention(*text);
    if (!keep) return invalid("WUKD_RECORD_RETENTION", *text, keep.error());
    settings.recordRetention = *keep;
  }
  return settings;
}

DaemonSettingsRecord LoadDaemonSettings() {
  auto settings = ReadDaemonSettings(conf::ProcessEnviron());
  // The dereference below relies on Fatalf ending the process. Passing the text through "%s" keeps
  // a percent sign in the value from being read as a format.
  if (!settings) logging::Fatalf("%s", settings.error().text());
  return std::move(*settings);
}

}  // namespace wukd::config
