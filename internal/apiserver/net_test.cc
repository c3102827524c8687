/*
 * Pins down the listen-name syntax through ParseTCPName alone: one table of names that split, one
 * list of names that must fail with the exact error text.
 */
#include "internal/apiserver/net.h"

#include <gtest/gtest.h>

namespace wukd::apiserver {
namespace {

TEST(ParseTCPName, SplitsAtTheLastColon) {
  struct Case {
    std::string name;
    std::string addr, port;
  };
  // The last case needs explicit lengths, 7 + 2 + 2 = 11 bytes, and holds bytes that are not valid
  // UTF-8, so it fails if the pattern stops matching by byte.
  const std::vector<Case> cases = {
      {"tcp://127.0.0.1:8091", "127.0.0.1", "8091"},
      {"tcp://localhost:8091", "localhost", "8091"},
      {"tcp://:8091", "", "8091"},
      {"tcp://a:b:8091", "a:b", "8091"},
      {"tcp://[::1]:9000", "[::1]", "9000"},
      {"tcp://host:", "host", ""},
      {"tcp://host:http", "host", "http"},
      {"tcp://:", "", ""},
      {std::string("tcp://h\xff\xfe:1", 11), std::string("h\xff\xfe", 3), "1"},
  };
  for (const auto& c : cases) {
    auto got = ParseTCPName(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, c.addr) << c.name;
    EXPECT_EQ(got->second, c.port) << c.name;
  }
}

TEST(ParseTCPName, RejectsWhatDoesNotMatch) {
  // Line feeds fail in either part, since "." does not match them.
  for (std::string name : {"", "tcp://host", "127.0.0.1:8091", "udp://h:1", "TCP://h:1",
                           "tcp://h:1\n", "tcp://h\n:1", " tcp://h:1"}) {
    auto got = ParseTCPName(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), "parse tcp name: no match found for given string");
  }
}

}  // namespace
}  // namespace wukd::apiserver
