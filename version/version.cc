/*
 * Turns the build-time constants into a Version message and parses RFC 3339 text into a UTC
 * timestamp. GetVersion passes the constants from Build to VersionFrom, which parses the build
 * date and falls back to the clock if that fails. The parser walks the text once from left to
 * right: small helpers share one position and move it only on success.
 */
#include "version/version.h"

#include <chrono>
#include <cstdint>

#include "lib/base/format.h"
#include "version/build_info.h"

namespace wukd::version {
namespace {

// Reads exactly n decimal digits at text[pos]; advances pos.
bool digits(std::string_view text, size_t& pos, size_t n, int& out) {
  // Checked before any character is read, so a text that ends early fails instead of being read
  // past its end.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// On a mismatch pos stays put, so a caller can test for an optional character and then try another
// at the same place.
bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

google::protobuf::Timestamp now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  google::protobuf::Timestamp ts;
  ts.set_seconds(ns / 1'000'000'000);
  ts.set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  return ts;
}

}  // namespace

const BuildInfo& Build() {
  static const BuildInfo info{WUKD_BUILD_VERSION, WUKD_BUILD_DATE, WUKD_BUILD_GIT_COMMIT,
                              WUKD_BUILD_GIT_TAG, WUKD_BUILD_GIT_TREE_STATE};
  return info;
}

base::Result<google::protobuf::Timestamp> parseDateStringToTimestamp(std::string_view text) {
  auto bad = [&] {
    return base::Fail(base::Sprintf("parsing time %q as RFC 3339: invalid date and time", text));
  };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The || chain stops at the first mismatch, so the fields are read strictly in order and are all
  // set once it is passed.
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return bad();
  }
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() checks the day against its month and leap years, so 2023-02-29 fails. Two digits can't be
  // negative, so upper bounds are enough for the time; a leap second (60) is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      nanos += (text[pos] - '0') * scale;
      // The weight drops tenfold per digit: ".25" gives 200,000,000 + 50,000,000. After nine
      // digits it is 0, so further digits add nothing.
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }

  int64_t offset = 0;
  // Nothing to do for "Z": the offset stays 0.
  if (expect(text, pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  google::protobuf::Timestamp ts;
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 11:27:24+08:00
  // becomes 03:27:24Z. Before 1970 days is negative while nanos still counts forward, so
  // 1969-12-31T23:59:59.5Z is -1 s plus 500,000,000 ns.
  ts.set_seconds(days * 86400 + hour * 3600 + minute * 60 + second - offset);
  ts.set_nanos(nanos);
  return ts;
}

veltora::common::Version VersionFrom(const BuildInfo& info) {
  veltora::common::Version v;
  v.set_title(std::string(info.version));
  auto created = parseDateStringToTimestamp(info.buildDate);
  *v.mutable_create_time() = created ? *created : now();
  v.set_ref_sha256(std::string(info.gitCommit));
  v.set_git_tag(std::string(info.gitTag));
  v.set_git_tree_state(std::string(info.gitTreeState));
  return v;
}

veltora::common::Version GetVersion() { return VersionFrom(Build()); }

}  // namespace wukd::version
