/*
 * Checks the parsers one by one with good and bad texts, then the reading of whole environments.
 * The environment is mostly passed in as a list of NAME=VALUE entries; the process's own is
 * changed only for LoadDaemonSettings. One table of bad values serves two tests:
 * ReadDaemonSettings must return each failure text, and LoadDaemonSettings must end the process
 * with it.
 */
#include "internal/config/wukd/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/test_util.h"
#include "lib/testutil/log_capture.h"

namespace wukd::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using testing::ScopedEnv;
using testutil::LogCapture;

TEST(ByteRateTest, NumbersAndUnits) {
  // Pairs such as "20M" and "20MiB" keep the two bases apart: 20 * 1000000 against 20 * 1048576.
  // Lower-case suffixes and blanks around the text are accepted.
  struct Case {
    const char* text;
    int64_t bytes;
  } cases[] = {
      {"0", 0},           {"1", 1},           {"20MiB", 20971520}, {"20mib", 20971520},
      {"20M", 20000000},  {"1.5K", 1500},     {"2k", 2000},        {"1GiB", 1073741824},
      {"3G", 3000000000}, {" 64KiB ", 65536}, {"0.5MiB", 524288},
  };
  for (const auto& c : cases) {
    auto r = ParseByteRate(c.text);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(ByteRateTest, RefusesWhatIsNotARate) {
  // "1e6" and "0x10" fail on their units, "e6" and "x10", because the number ends at the first
  // character that is neither digit nor dot. The long one is a valid number but lies far above the
  // limit.
  for (const char* text : {"", "M", "-1", "1 M", "1MB", "1e6", "fast", "1.2.3", "1KiBs",
                           "99999999999999999999G", "0x10"}) {
    EXPECT_FALSE(ParseByteRate(text)) << text;
  }
}

TEST(HostListTest, SplitsTrimsAndFolds) {
  auto r = ParseHostList(" a.example, B.Example,,box_1 ");
  ASSERT_TRUE(r);
  // The empty item between the two commas is dropped, and only "B.Example" changes case.
  EXPECT_THAT(*r, ElementsAre("a.example", "b.example", "box_1"));
  // An empty text is an empty list, not a failure.
  EXPECT_THAT(ParseHostList("").value(), ElementsAre());
  for (const char* text : {"a b", "a:80", "http://a", "a/b", "*.example"}) {
    EXPECT_FALSE(ParseHostList(text)) << text;
  }
}

TEST(UploadCountTest, WholeNumbersFromOneTo64) {
  // 0 is outside the accepted range, so a failure cannot pass for a parsed value.
  EXPECT_EQ(ParseUploadCount("1").value_or(0), 1);
  EXPECT_EQ(ParseUploadCount(" 16 ").value_or(0), 16);
  EXPECT_EQ(ParseUploadCount("64").value_or(0), 64);
  // 0 and 65 lie just outside the bounds. "4 uploads" and "0x4" begin with digits but leave text
  // unread.
  for (const char* text : {"", "0", "65", "-1", "4.5", "four", "4 uploads", "0x4"}) {
    EXPECT_FALSE(ParseUploadCount(text)) << text;
  }
}

TEST(RetentionTest, WholeNumbersWithAUnit) {
  using std::chrono::seconds;
  EXPECT_EQ(ParseRetention("30d").value_or(seconds(0)), seconds(30 * 86400));
  EXPECT_EQ(ParseRetention(" 36h ").value_or(seconds(0)), seconds(36 * 3600));
  EXPECT_EQ(ParseRetention("90m").value_or(seconds(0)), seconds(5400));
  EXPECT_EQ(ParseRetention("1s").value_or(seconds(0)), seconds(1));
  // "30 d" fails because the blank becomes part of the unit. "40000d" is over the limit of 36600
  // days, and the last text does not fit into 64 bits.
  for (const char* text : {"", "30", "0d", "-1d", "1.5d", "d", "30 d", "30days", "1w", "40000d",
                           "99999999999999999999s"}) {
    EXPECT_FALSE(ParseRetention(text)) << text;
  }
}

// The settings of an environment given as NAME=VALUE entries.
DaemonSettingsRecord Read(std::vector<std::string> environ) {
  auto settings = ReadDaemonSettings(std::move(environ));
  EXPECT_TRUE(settings) << settings.error().text();
  // EXPECT does not stop the test, so a failure falls back to the defaults here and the caller can
  // go on.
  return settings.value_or(DaemonSettingsRecord{});
}

TEST(DaemonSettingsTest, RetentionFromItsVariableBlankMeansTheDefault) {
  EXPECT_EQ(Read({"WUKD_RECORD_RETENTION=7d"}).recordRetention, std::chrono::hours(7 * 24));
  EXPECT_EQ(Read({"WUKD_RECORD_RETENTION=  "}).recordRetention, std::chrono::hours(30 * 24));
}

TEST(DaemonSettingsTest, UnsetMeansNoLimitAndNoExtraHosts) {
  // WUKD_ADDRESS has the prefix but is no setting of this record, so it must change nothing and
  // cause no failure.
  DaemonSettingsRecord settings = Read({"HOME=/root", "WUKD_ADDRESS=tcp://127.0.0.1:1"});
  EXPECT_TRUE(settings.allowedHosts.empty());
  EXPECT_EQ(settings.uploadRateLimit, 0);
  EXPECT_EQ(settings.maxUploads, 4);
  EXPECT_EQ(settings.recordRetention, std::chrono::hours(30 * 24));
}

TEST(DaemonSettingsTest, VariablesReachTheSettingsWhateverTheCaseAfterThePrefix) {
  // The second name is in mixed case after the prefix and must still be found.
  DaemonSettingsRecord settings = Read({"WUKD_ALLOWED_HOSTS=wukd.lan,box.local",
                                        "WUKD_Upload_Rate_Limit=20MiB", "WUKD_MAX_UPLOADS=2"});
  EXPECT_THAT(settings.allowedHosts, ElementsAre("wukd.lan", "box.local"));
  EXPECT_EQ(settings.uploadRateLimit, 20971520);
  EXPECT_EQ(settings.maxUploads, 2);
}

TEST(DaemonSettingsTest, AnEmptyOrBlankValueCountsAsUnset) {
  // Nothing at all, spaces and a tab: each must leave all four settings at their defaults.
  for (std::string value : {"", "  ", "\t"}) {
    DaemonSettingsRecord settings =
        Read({"WUKD_ALLOWED_HOSTS=" + value, "WUKD_UPLOAD_RATE_LIMIT=" + value,
              "WUKD_MAX_UPLOADS=" + value, "WUKD_RECORD_RETENTION=" + value});
    EXPECT_TRUE(settings.allowedHosts.empty()) << '"' << value << '"';
    EXPECT_EQ(settings.uploadRateLimit, 0) << '"' << value << '"';
    EXPECT_EQ(settings.maxUploads, 4) << '"' << value << '"';
    EXPECT_EQ(settings.recordRetention, std::chrono::hours(30 * 24)) << '"' << value << '"';
  }
}

// Each bad value, as NAME and VALUE, and the text of its failure.
struct BadValue {
  const char* name;
  const char* value;
  // Compared as a whole in one test and used as a regular expression in the other, so a new text
  // with characters such as "(" or "*" would need escaping there.
  const char* text;
};
const BadValue kBadValues[] = {
    {"WUKD_UPLOAD_RATE_LIMIT", "fast",
     "Invalid setting WUKD_UPLOAD_RATE_LIMIT: \"fast\": not a number of bytes per second"},
    {"WUKD_ALLOWED_HOSTS", "a b",
     "Invalid setting WUKD_ALLOWED_HOSTS: \"a b\": \"a b\" is not a host name"},
    {"WUKD_RECORD_RETENTION", "forever",
     "Invalid setting WUKD_RECORD_RETENTION: \"forever\": not a whole number with a unit d, h, "
     "m or s"},
    {"WUKD_MAX_UPLOADS", "0",
     "Invalid setting WUKD_MAX_UPLOADS: \"0\": not a whole number from 1 to 64"},
    // Blanks around a bad value do not make it unset.
    {"WUKD_MAX_UPLOADS", " x ",
     "Invalid setting WUKD_MAX_UPLOADS: \" x \": not a whole number from 1 to 64"},
};

TEST(DaemonSettingsTest, AValueThatDoesNotParseFailsNamingSettingAndValue) {
  for (const BadValue& c : kBadValues) {
    // Each environment holds just one variable, so the failure can only come from that one.
    auto settings = ReadDaemonSettings({std::string(c.name) + "=" + c.value});
    ASSERT_FALSE(settings) << c.name << "=" << c.value;
    EXPECT_EQ(settings.error().text(), c.text);
  }
}

TEST(DaemonSettingsTest, LoadReadsTheProcessEnvironment) {
  ScopedEnv env;
  env.Set("WUKD_MAX_UPLOADS", "3");
  env.Set("WUKD_RECORD_RETENTION", "36h");
  DaemonSettingsRecord settings = LoadDaemonSettings();
  EXPECT_EQ(settings.maxUploads, 3);
  // 36 hours differs from the default of 30 days, so the value must have come from the
  // environment.
  EXPECT_EQ(settings.recordRetention, std::chrono::hours(36));
}

TEST(DaemonSettingsDeathTest, AValueThatDoesNotParseEndsTheStartNamingSettingAndValue) {
  for (const BadValue& c : kBadValues) {
    // The block runs in a child process, so neither the changed environment nor the exit touches
    // the test itself. The pattern is sought in the child's standard error, with the bar escaped
    // because a bare one would mean "or".
    EXPECT_EXIT(
        {
          ScopedEnv env;
          LogCapture log;
          env.Set(c.name, c.value);
          (void)LoadDaemonSettings();
        },
        ExitedWithCode(1), std::string("fatal\\|") + c.text)
        << c.name;
  }
}

}  // namespace
}  // namespace wukd::config
