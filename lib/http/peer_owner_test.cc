// The owner of the other end of real loopback connections, by sock_diag and
// by /proc/net, including a socket made by another account (a child process
// that changed its uid; needs root) and a socket its program has closed.
#include "lib/http/peer_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "lib/http/admission.h"

namespace http {
namespace {

namespace ip = boost::asio::ip;
using ::testing::HasSubstr;
using Lookup =
    std::function<base::Result<std::uint32_t>(const ip::tcp::endpoint&, const ip::tcp::endpoint&)>;

const std::pair<std::string, Lookup> kLookups[] = {
    {"sock_diag", PeerOwnerBySockDiag},
    {"proc_net", [](const auto& l, const auto& p) { return PeerOwnerByProcNet(l, p); }},
    {"either", PeerOwner},
};

constexpr std::uint32_t kNobody = 65534;

Admission ServingAccounts(std::vector<std::uint32_t> uids) {
  Admission::Rules rules;
  rules.loopback_accounts = std::move(uids);
  return Admission(std::move(rules));
}

// A listener and the server end of one accepted connection.
struct Link {
  boost::asio::io_context ioc;
  ip::tcp::acceptor acceptor{ioc};
  ip::tcp::socket server{ioc};

  explicit Link(const ip::tcp::endpoint& listen, bool v6_only = true) {
    acceptor.open(listen.protocol());
    if (listen.protocol() == ip::tcp::v6()) acceptor.set_option(ip::v6_only(v6_only));
    acceptor.bind(listen);
    acceptor.listen();
  }
  int port() const { return acceptor.local_endpoint().port(); }
  void Accept() { acceptor.accept(server); }
  ip::tcp::endpoint local() const { return server.local_endpoint(); }
  ip::tcp::endpoint peer() const { return server.remote_endpoint(); }
};

TEST(PeerOwnerTest, IsLoopback) {
  EXPECT_TRUE(IsLoopback(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(IsLoopback(ip::make_address("127.200.0.9")));
  EXPECT_TRUE(IsLoopback(ip::make_address("::1")));
  EXPECT_TRUE(IsLoopback(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(IsLoopback(ip::make_address("192.0.2.1")));
  EXPECT_FALSE(IsLoopback(ip::make_address("::ffff:192.0.2.1")));
  EXPECT_FALSE(IsLoopback(ip::make_address("::")));
  EXPECT_FALSE(IsLoopback(ip::make_address("fe80::1")));
}

TEST(PeerOwnerTest, OwnConnectionsOverEveryFamily) {
  struct Case {
    std::string name;
    ip::tcp::endpoint listen;
    ip::tcp::endpoint connect_to;  // port filled in
    bool v6_only;
  } cases[] = {
      {"IPv4", {ip::make_address("127.0.0.1"), 0}, {ip::make_address("127.0.0.1"), 0}, true},
      {"IPv6", {ip::make_address("::1"), 0}, {ip::make_address("::1"), 0}, true},
      // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses.
      {"IPv4 on dual stack", {ip::address_v6::any(), 0}, {ip::make_address("127.0.0.1"), 0}, false},
      // An IPv6 client socket speaking IPv4 is listed in tcp6 only.
      {"mapped client",
       {ip::make_address("127.0.0.1"), 0},
       {ip::make_address("::ffff:127.0.0.1"), 0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.listen, c.v6_only);
    boost::asio::io_context ioc;
    ip::tcp::socket client(ioc);
    boost::system::error_code ec;
    client.connect({c.connect_to.address(), static_cast<unsigned short>(link.port())}, ec);
    if (ec && c.name == "IPv6") GTEST_SKIP() << "no ::1: " << ec.message();
    ASSERT_FALSE(ec) << ec.message();
    link.Accept();
    for (const auto& [name, lookup] : kLookups) {
      auto uid = lookup(link.local(), link.peer());
      ASSERT_TRUE(uid) << name << ": " << uid.error().text();
      EXPECT_EQ(*uid, geteuid()) << name;
    }
  }
}

// Connects to 127.0.0.1:port from a child process running as `uid`; the
// child keeps its socket open until the parent writes to `hold`.
pid_t ConnectAs(std::uint32_t uid, int port, int ready[2], int hold[2]) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
  char c = 'r';
  (void)!write(ready[1], &c, 1);
  (void)!read(hold[0], &c, 1);
  _exit(0);
}

TEST(PeerOwnerTest, SocketOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another account";
  Link link({ip::make_address("127.0.0.1"), 0});
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = ConnectAs(kNobody, link.port(), ready, hold);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  link.Accept();
  for (const auto& [name, lookup] : kLookups) {
    auto uid = lookup(link.local(), link.peer());
    ASSERT_TRUE(uid) << name << ": " << uid.error().text();
    EXPECT_EQ(*uid, kNobody) << name;
  }

  // The account rule built on it: refused unless that account is listed.
  Admission only_root = ServingAccounts({0});
  auto refusal = only_root.CheckPeer(link.server, "127.0.0.1:1");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, Refusal::Kind::kAccount);
  EXPECT_EQ(refusal->uid, kNobody);
  EXPECT_EQ(refusal->Describe(), "connection from uid 65534, not an allowed account");
  Admission with_nobody = ServingAccounts({0, kNobody});
  EXPECT_FALSE(with_nobody.CheckPeer(link.server, "127.0.0.1:1"));
  Admission anyone = ServingAccounts({});
  EXPECT_FALSE(anyone.CheckPeer(link.server, "127.0.0.1:1"));

  (void)!write(hold[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
}

// Once the peer's program has closed its socket, the kernel keeps only a
// time-wait entry that shows uid 0; it must not pass for root's.
TEST(PeerOwnerTest, ClosedPeerSocketHasNoOwner) {
  Link link({ip::make_address("127.0.0.1"), 0});
  {
    boost::asio::io_context ioc;
    ip::tcp::socket client(ioc);
    client.connect({ip::make_address("127.0.0.1"), static_cast<unsigned short>(link.port())});
    link.Accept();
  }  // closed: FIN sent, and acknowledged by the kernel on our side
  for (const auto& [name, lookup] : kLookups) {
    base::Result<std::uint32_t> uid = std::uint32_t{0};
    for (int i = 0; i < 100 && uid; ++i) {
      uid = lookup(link.local(), link.peer());
      if (uid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(uid) << name << " found uid " << *uid;
    EXPECT_THAT(uid.error().text(), HasSubstr("peer socket already closed")) << name;
  }
  Admission rules = ServingAccounts({0, geteuid()});
  auto refusal = rules.CheckPeer(link.server, "127.0.0.1:1");
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->uid);
  EXPECT_THAT(refusal->Describe(), HasSubstr("account of the connection unknown: "));
}

TEST(PeerOwnerTest, NoSuchSocket) {
  // Nothing is connected from port 1.
  ip::tcp::endpoint local(ip::make_address("127.0.0.1"), 2);
  ip::tcp::endpoint peer(ip::make_address("127.0.0.1"), 1);
  auto diag = PeerOwnerBySockDiag(local, peer);
  ASSERT_FALSE(diag);
  EXPECT_EQ(diag.error().text(), "sock_diag 127.0.0.1:1: no such file or directory");
  auto proc = PeerOwnerByProcNet(local, peer);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().text(),
            "proc_net 127.0.0.1:1: no such socket in /proc/net/tcp, /proc/net/tcp6");
  auto missing = PeerOwnerByProcNet(local, peer, "/nonexistent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "proc_net 127.0.0.1:1: open /nonexistent/tcp: no such file or directory");
  EXPECT_FALSE(PeerOwner(local, peer));
}

}  // namespace
}  // namespace http
