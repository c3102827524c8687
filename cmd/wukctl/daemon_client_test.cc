/*
 * Tests the address parsing with a table of good and bad inputs, and the wording of client
 * failures, without a daemon running. The connection test gets its refusal from a loopback port
 * that was bound and released just before.
 */
#include "cmd/wukctl/daemon_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace wukctl {
namespace {

// The accepted rows cover plain hosts, wildcards and bracketed IPv6. The rejected ones cover a
// missing or wrong scheme, a missing, empty or non-numeric port, and hosts with characters that
// have a meaning in a URL.
TEST(BaseURLTest, FromDaemonAddress) {
  struct Case {
    const char* address;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"tcp://127.0.0.1:8091", "http://127.0.0.1:8091"},
      {"tcp://localhost:9000", "http://localhost:9000"},
      {"tcp://:8091", "http://127.0.0.1:8091"},         // the daemon listens everywhere
      {"tcp://0.0.0.0:8091", "http://127.0.0.1:8091"},  // a wildcard is reached locally
      {"tcp://[::1]:8091", "http://[::1]:8091"},
      {"tcp://[::]:8091", "http://[::1]:8091"},
      {"127.0.0.1:8091", nullptr},
      {"http://127.0.0.1:8091", nullptr},
      {"tcp://127.0.0.1", nullptr},
      {"tcp://127.0.0.1:", nullptr},
      {"tcp://127.0.0.1:http", nullptr},
      {"tcp://a/b:80", nullptr},
      {"tcp://user@host:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = BaseURLForAddress(c.address);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.address << " -> " << got.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It ends the
      // whole test, so rows after a failing one are not tried.
      ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.address;
    }
  }
}

// A loopback port that nothing listens on: bound, then closed.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The port in sa was left at 0, so bind lets the kernel choose a free one. getsockname writes
  // the choice back into sa, in network byte order.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// New succeeds although nothing listens, since it only parses the address; the failure appears
// with the first call. Two different methods are tried to show that both get the same wording.
TEST(DaemonClientTest, DaemonNotRunningNamesTheAddress) {
  std::string address = "tcp://127.0.0.1:" + std::to_string(closedPort());
  auto client = DaemonClient::New(address);
  ASSERT_TRUE(client.has_value());
  auto v = client->GetVersion();
  ASSERT_FALSE(v.has_value());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
  // reason after the prefix is left open.
  EXPECT_EQ(v.error().text().rfind("cannot reach wukd at " + address + ": ", 0), 0u)
      << v.error().text();
  auto p = client->ProgressUploadFile("files//tmp/x");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text().rfind("cannot reach wukd at " + address + ": ", 0), 0u)
      << p.error().text();
}

TEST(DaemonClientTest, BadAddressFailsConstruction) {
  auto client = DaemonClient::New("localhost:8091");
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().text().find("tcp://HOST:PORT"), std::string::npos);
}

}  // namespace
}  // namespace wukctl
