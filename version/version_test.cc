#include "version/version.h"

#include "version/build_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace wukd::version {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The version record carries exactly what this build was given
// (-DWUKD_VERSION=... and the others, or their defaults).
TEST(GetVersion, CarriesTheBuildValues) {
  auto v = GetVersion();
  EXPECT_EQ(v.title(), WUKD_BUILD_VERSION);
  EXPECT_EQ(v.ref_sha256(), WUKD_BUILD_GIT_COMMIT);
  EXPECT_EQ(v.git_tag(), WUKD_BUILD_GIT_TAG);
  EXPECT_EQ(v.git_tree_state(), WUKD_BUILD_GIT_TREE_STATE);
  EXPECT_EQ(v.features_size(), 0);
  ASSERT_TRUE(v.has_create_time());
  if (auto date = parseDateStringToTimestamp(WUKD_BUILD_DATE)) {
    EXPECT_EQ(v.create_time().seconds(), date->seconds());
    EXPECT_EQ(v.create_time().nanos(), date->nanos());
  } else {
    // A build date that does not parse reads as the time of the call.
    EXPECT_LE(std::abs(v.create_time().seconds() - NowSeconds()), 5);
  }
}

TEST(VersionFrom, CopiesTextsUnchanged) {
  BuildInfo info{"v1.2.3-rc.1+meta", "2023-04-11T03:27:24Z", "0123abcd", "v1.2.3", "dirty"};
  auto v = VersionFrom(info);
  EXPECT_EQ(v.title(), "v1.2.3-rc.1+meta");
  EXPECT_EQ(v.create_time().seconds(), 1681183644);
  EXPECT_EQ(v.ref_sha256(), "0123abcd");
  EXPECT_EQ(v.git_tag(), "v1.2.3");
  EXPECT_EQ(v.git_tree_state(), "dirty");
}

TEST(VersionFrom, BadBuildDateGivesCurrentTime) {
  for (const char* date : {"", "2023-04-11T03:27:24", "2023-04-11 03:27:24Z"}) {
    SCOPED_TRACE(date);
    int64_t before = NowSeconds();
    auto v = VersionFrom({"v0.0.0", date, "", "", ""});
    int64_t after = NowSeconds();
    EXPECT_GE(v.create_time().seconds(), before);
    EXPECT_LE(v.create_time().seconds(), after);
    EXPECT_EQ(v.title(), "v0.0.0");
  }
}

struct Good {
  const char* text;
  int64_t seconds;
  int32_t nanos;
};

TEST(ParseDate, AcceptsRfc3339) {
  const Good cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2023-04-11T03:27:24Z", 1681183644, 0},
      {"2023-04-11T11:27:24+08:00", 1681183644, 0},
      {"2023-04-10T22:57:24-04:30", 1681183644, 0},
      {"2023-04-11T03:27:24+00:00", 1681183644, 0},
      {"2023-04-11T03:27:24-00:00", 1681183644, 0},
      {"2023-04-11T03:27:24.5Z", 1681183644, 500000000},
      {"2023-04-11T03:27:24.000000001Z", 1681183644, 1},
      {"2023-04-11T03:27:24.1234567899Z", 1681183644, 123456789},  // below 1 ns dropped
      {"2023-04-11T11:27:24.25+08:00", 1681183644, 250000000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ts = parseDateStringToTimestamp(c.text);
    ASSERT_TRUE(ts.has_value()) << ts.error().text();
    EXPECT_EQ(ts->seconds(), c.seconds);
    EXPECT_EQ(ts->nanos(), c.nanos);
  }
}

TEST(ParseDate, RejectsEverythingElse) {
  const char* cases[] = {
      "",
      "2023-04-11",
      "2023-04-11T03:27:24",        // no zone
      "2023-04-11 03:27:24Z",       // blank instead of T
      "2023-04-11t03:27:24Z",       // lower-case t
      "2023-04-11T03:27:24z",       // lower-case z
      "2023-04-11T03:27Z",          // no seconds
      "2023-04-11T03:27:24.Z",      // dot without digits
      "2023-04-11T03:27:24,5Z",     // comma fraction
      "2023-04-11T03:27:24+0800",   // offset without colon
      "2023-04-11T03:27:24+08",     // offset without minutes
      "2023-04-11T03:27:24+24:00",  // offset hour out of range
      "2023-04-11T03:27:24+08:60",  // offset minute out of range
      "2023-4-11T03:27:24Z",        // short month
      "23-04-11T03:27:24Z",         // short year
      "2023-13-11T03:27:24Z",       // month 13
      "2023-00-11T03:27:24Z",       // month 0
      "2023-02-29T03:27:24Z",       // not a leap year
      "2023-04-31T03:27:24Z",       // April has 30 days
      "2023-04-11T24:00:00Z",       // hour 24
      "2023-04-11T03:60:24Z",       // minute 60
      "2023-04-11T03:27:60Z",       // second 60
      "2023-04-11T03:27:24Zjunk",   // trailing text
      " 2023-04-11T03:27:24Z",      // leading blank
      "2023-04-11T03:27:24Z\n",     // trailing line feed
      "+2023-04-11T03:27:24Z",
      "2023-04-11T03:27:24+08:00:00",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto ts = parseDateStringToTimestamp(c);
    EXPECT_FALSE(ts.has_value());
  }
}

}  // namespace
}  // namespace wukd::version
