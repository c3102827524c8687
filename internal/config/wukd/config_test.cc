#include "internal/config/wukd/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/test_util.h"
#include "lib/testutil/log_capture.h"

namespace wukd::config {
namespace {

using ::testing::ExitedWithCode;
using testing::ScopedEnv;
using testutil::LogCapture;

TEST(DaemonConfigTest, NoVariablesGiveAnEmptyRecordWithoutSections) {
  ScopedEnv env;
  LogCapture log;
  LoadDaemonConfig();
  const auto& b = DaemonConf().Bootstrap;
  EXPECT_EQ(b.address(), "");
  EXPECT_FALSE(b.has_platform());
  EXPECT_FALSE(b.has_storage());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(DaemonConfigTest, VariablesReachTheirFields) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string address, endpoint, token;
    bool has_platform;
  } cases[] = {
      {{{"WUKD_ADDRESS", "tcp://127.0.0.1:8080"}}, "tcp://127.0.0.1:8080", "", "", false},
      {{{"WUKD_Address", "x"}}, "x", "", "", false},
      {{{"wukd_address", "x"}}, "", "", "", false},
      {{{"WUKD_ADDRESS", ""}}, "", "", "", false},
      {{{"WUKD_ADDRESS", "a=b=c"}}, "a=b=c", "", "", false},
      {{{"WUKD_", "x"}}, "", "", "", false},
      {{{"WUK_ADDRESS", "x"}}, "", "", "", false},
      {{{"WUKD_PLATFORM_ENDPOINT", "https://p"}}, "", "https://p", "", true},
      {{{"WUKD_PLATFORM_ACCESSTOKEN", "t"}}, "", "", "t", true},
      {{{"WUKD_Platform_AccessToken", "t"}}, "", "", "t", true},
      // Two levels (access, token): names no field.
      {{{"WUKD_PLATFORM_ACCESS_TOKEN", "t"}}, "", "", "", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    LogCapture log;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    LoadDaemonConfig();
    const auto& b = DaemonConf().Bootstrap;
    std::string what = c.vars.front().first + "=" + c.vars.front().second;
    EXPECT_EQ(b.address(), c.address) << what;
    EXPECT_EQ(b.platform().endpoint(), c.endpoint) << what;
    EXPECT_EQ(b.platform().access_token(), c.token) << what;
    EXPECT_EQ(b.has_platform(), c.has_platform) << what;
    EXPECT_FALSE(b.has_storage()) << what;
    EXPECT_TRUE(log.Lines().empty()) << what;
  }
}

TEST(DaemonConfigTest, StorageSection) {
  ScopedEnv env;
  env.Set("WUKD_STORAGE_ENDPOINT", "https://s3");
  env.Set("WUKD_STORAGE_REGION", "r");
  env.Set("WUKD_STORAGE_ACCESSKEYID", "id");
  env.Set("WUKD_STORAGE_ACCESSKEYSECRET", "sec");
  LoadDaemonConfig();
  const auto& s = DaemonConf().Bootstrap.storage();
  EXPECT_EQ(s.endpoint(), "https://s3");
  EXPECT_EQ(s.region(), "r");
  EXPECT_EQ(s.access_key_id(), "id");
  EXPECT_EQ(s.access_key_secret(), "sec");
  EXPECT_FALSE(DaemonConf().Bootstrap.has_platform());
}

TEST(DaemonConfigTest, LoadingAgainReplacesTheStore) {
  ScopedEnv env;
  env.Set("WUKD_ADDRESS", "x");
  LoadDaemonConfig();
  env.Unset("WUKD_ADDRESS");
  LoadDaemonConfig();
  EXPECT_EQ(DaemonConf().Bootstrap.address(), "");
}

TEST(DaemonConfigDeathTest, UndecodableValueIsFatal) {
  ScopedEnv env;
  LogCapture log;
  // A value where the platform section belongs.
  env.Set("WUKD_PLATFORM", "x");
  EXPECT_EXIT(LoadDaemonConfig(), ExitedWithCode(1),
              "fatal\\|Unmarshal config failed: 1 error\\(s\\) decoding:.*'platform' expected a "
              "map.*\\|config=<nil>");
}

TEST(DaemonConfigDeathTest, FatalLineNeverShowsTheToken) {
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  using ::testing::Not;
  ScopedEnv env;
  LogCapture log;
  // platform.accesstoken becomes a section holding the token, which fails.
  env.Set("WUKD_PLATFORM_ACCESSTOKEN_X", "tok-1234567");
  // The loader's value at "." holds a token too.
  env.Set("WUKD___ACCESSTOKEN", "tok-7654321");
  EXPECT_EXIT(LoadDaemonConfig(), ExitedWithCode(1),
              AllOf(HasSubstr("'platform.access_token' expected text, got a map"),
                    HasSubstr(R"(config={"accesstoken":"[redacted]"})"),
                    Not(HasSubstr("tok-1234567")), Not(HasSubstr("tok-7654321"))));
}

}  // namespace
}  // namespace wukd::config
