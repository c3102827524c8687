#include "internal/config/wukd/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/test_util.h"
#include "lib/testutil/log_capture.h"

namespace wukd::config {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using testing::ScopedEnv;
using testutil::LogCapture;

TEST(ByteRateTest, NumbersAndUnits) {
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
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(ByteRateTest, RefusesWhatIsNotARate) {
  for (const char* text : {"", "M", "-1", "1 M", "1MB", "1e6", "fast", "1.2.3", "1KiBs",
                           "99999999999999999999G", "0x10"}) {
    EXPECT_FALSE(ParseByteRate(text)) << text;
  }
}

TEST(HostListTest, SplitsTrimsAndFolds) {
  auto r = ParseHostList(" a.example, B.Example,,box_1 ");
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre("a.example", "b.example", "box_1"));
  EXPECT_THAT(ParseHostList("").value(), ElementsAre());
  for (const char* text : {"a b", "a:80", "http://a", "a/b", "*.example"}) {
    EXPECT_FALSE(ParseHostList(text)) << text;
  }
}

TEST(UploadCountTest, WholeNumbersFromOneTo64) {
  EXPECT_EQ(ParseUploadCount("1").value_or(0), 1);
  EXPECT_EQ(ParseUploadCount(" 16 ").value_or(0), 16);
  EXPECT_EQ(ParseUploadCount("64").value_or(0), 64);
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
  for (const char* text : {"", "30", "0d", "-1d", "1.5d", "d", "30 d", "30days", "1w", "40000d",
                           "99999999999999999999s"}) {
    EXPECT_FALSE(ParseRetention(text)) << text;
  }
}

TEST(DaemonSettingsTest, RetentionFromItsVariableBlankMeansTheDefault) {
  ScopedEnv env;
  env.Set("WUKD_RECORD_RETENTION", "7d");
  LoadDaemonSettings();
  EXPECT_EQ(DaemonSettings().recordRetention, std::chrono::hours(7 * 24));
  env.Set("WUKD_RECORD_RETENTION", "  ");
  LoadDaemonSettings();
  EXPECT_EQ(DaemonSettings().recordRetention, std::chrono::hours(30 * 24));
}

TEST(DaemonSettingsTest, UnsetMeansNoLimitAndNoExtraHosts) {
  ScopedEnv env;
  LoadDaemonSettings();
  EXPECT_TRUE(DaemonSettings().allowedHosts.empty());
  EXPECT_EQ(DaemonSettings().uploadRateLimit, 0);
  EXPECT_EQ(DaemonSettings().maxUploads, 4);
  EXPECT_EQ(DaemonSettings().recordRetention, std::chrono::hours(30 * 24));
}

TEST(DaemonSettingsTest, VariablesReachTheSettingsWhateverTheCaseAfterThePrefix) {
  ScopedEnv env;
  env.Set("WUKD_ALLOWED_HOSTS", "wukd.lan,box.local");
  env.Set("WUKD_Upload_Rate_Limit", "20MiB");
  env.Set("WUKD_MAX_UPLOADS", "2");
  LoadDaemonSettings();
  EXPECT_THAT(DaemonSettings().allowedHosts, ElementsAre("wukd.lan", "box.local"));
  EXPECT_EQ(DaemonSettings().uploadRateLimit, 20971520);
  EXPECT_EQ(DaemonSettings().maxUploads, 2);
}

TEST(DaemonSettingsTest, AnEmptyOrBlankValueCountsAsUnset) {
  for (const char* value : {"", "  ", "\t"}) {
    ScopedEnv env;
    env.Set("WUKD_ALLOWED_HOSTS", value);
    env.Set("WUKD_UPLOAD_RATE_LIMIT", value);
    env.Set("WUKD_MAX_UPLOADS", value);
    LoadDaemonSettings();
    EXPECT_TRUE(DaemonSettings().allowedHosts.empty()) << '"' << value << '"';
    EXPECT_EQ(DaemonSettings().uploadRateLimit, 0) << '"' << value << '"';
    EXPECT_EQ(DaemonSettings().maxUploads, 4) << '"' << value << '"';
  }
}

TEST(DaemonSettingsDeathTest, AValueThatDoesNotParseEndsTheStartNamingSettingAndValue) {
  EXPECT_EXIT(
      {
        ScopedEnv env;
        LogCapture log;
        env.Set("WUKD_UPLOAD_RATE_LIMIT", "fast");
        LoadDaemonSettings();
      },
      ExitedWithCode(1), "fatal\\|Invalid setting WUKD_UPLOAD_RATE_LIMIT: \"fast\": ");
  EXPECT_EXIT(
      {
        ScopedEnv env;
        LogCapture log;
        env.Set("WUKD_ALLOWED_HOSTS", "a b");
        LoadDaemonSettings();
      },
      ExitedWithCode(1), "fatal\\|Invalid setting WUKD_ALLOWED_HOSTS: \"a b\": ");
  EXPECT_EXIT(
      {
        ScopedEnv env;
        LogCapture log;
        env.Set("WUKD_RECORD_RETENTION", "forever");
        LoadDaemonSettings();
      },
      ExitedWithCode(1), "fatal\\|Invalid setting WUKD_RECORD_RETENTION: \"forever\": ");
  EXPECT_EXIT(
      {
        ScopedEnv env;
        LogCapture log;
        env.Set("WUKD_MAX_UPLOADS", "0");
        LoadDaemonSettings();
      },
      ExitedWithCode(1), "fatal\\|Invalid setting WUKD_MAX_UPLOADS: \"0\": ");
  // Blanks around a bad value do not make it unset.
  EXPECT_EXIT(
      {
        ScopedEnv env;
        LogCapture log;
        env.Set("WUKD_MAX_UPLOADS", " x ");
        LoadDaemonSettings();
      },
      ExitedWithCode(1), "fatal\\|Invalid setting WUKD_MAX_UPLOADS: \" x \": ");
}

}  // namespace
}  // namespace wukd::config
