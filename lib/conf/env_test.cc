#include "lib/conf/env.h"

#include <gtest/gtest.h>

namespace conf {
namespace {

Map Read(std::vector<std::string> environ, std::string prefix) {
  auto m = EnvSource(std::move(environ), std::move(prefix)).Read();
  EXPECT_TRUE(m.has_value());
  return m.value_or(Map());
}

TEST(EnvSourceTest, NamesBecomeKeys) {
  struct Case {
    std::vector<std::string> environ;
    const char* want;
  } cases[] = {
      {{"WUKD_ADDRESS=tcp://127.0.0.1:1"}, R"({"address": "tcp://127.0.0.1:1"})"},
      // Letter case of the rest of the name does not matter.
      {{"WUKD_Address=x"}, R"({"address": "x"})"},
      {{"WUKD_Platform_AccessToken=x"}, R"({"platform": {"accesstoken": "x"}})"},
      // Each "_" starts a level.
      {{"WUKD_PLATFORM_ACCESS_TOKEN=x"}, R"({"platform": {"access": {"token": "x"}}})"},
      // The prefix is compared exactly.
      {{"wukd_address=x", "Wukd_ADDRESS=x", "XWUKD_ADDRESS=x"}, "{}"},
      // The bare prefix gives an empty key and is dropped.
      {{"WUKD_=x"}, "{}"},
      // The value is everything after the first "=", possibly empty.
      {{"WUKD_ADDRESS="}, R"({"address": ""})"},
      {{"WUKD_A=b=c=="}, R"({"a": "b=c=="})"},
      // Entries without "=" are not variables.
      {{"WUKD_ADDRESS"}, "{}"},
      // Siblings share their section; the later of two equal keys wins.
      {{"WUKD_S_A=1", "WUKD_S_B=2", "WUKD_s_a=3"}, R"({"s": {"a": "3", "b": "2"}})"},
      {{"WUKD_S_A=1", "WUKD_S=2"}, R"({"s": "2"})"},
      {{"WUKD_S=2", "WUKD_S_A=1"}, R"({"s": {"a": "1"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.environ, "WUKD_"), Map::parse(c.want)) << c.environ.front();
  }
}

TEST(EnvSourceTest, DaemonVariablesNeverReachTheUserPrefix) {
  EXPECT_EQ(Read({"WUKD_PLATFORM_ACCESSTOKEN=x", "WUK_DEBUG=1"}, "WUK_"),
            Map::parse(R"({"debug": "1"})"));
}

TEST(EnvSourceTest, ProcessEnvironHoldsSetVariables) {
  ASSERT_EQ(setenv("CONF_ENV_TEST_VAR", "a=b", 1), 0);
  auto env = ProcessEnviron();
  unsetenv("CONF_ENV_TEST_VAR");
  EXPECT_EQ(Read(env, "CONF_ENV_TEST_"), Map::parse(R"({"var": "a=b"})"));
}

}  // namespace
}  // namespace conf
