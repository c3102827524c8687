#include "lib/http/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/http/listen.h"

namespace http {
namespace ip = boost::asio::ip;
namespace {

// IPv4-mapped IPv6 addresses as the IPv4 addresses they are.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// An address's bytes in network order: 4 for IPv4, 16 for IPv6.
std::vector<unsigned char> Bytes(const ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "ADDR:PORT" as /proc/net/tcp{,6} print it: each 32-bit word of the address
// as the host reads it from memory, in hex, then the port.
std::string ProcNetText(const ip::address& a, unsigned short port) {
  std::vector<unsigned char> bytes = Bytes(a);
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}

// Searches one table for the socket bound to `peer` and connected to `local`.
// Nothing when the table has no such line; an error when it cannot be read or
// the socket has no owner any more.
base::Result<std::optional<std::uint32_t>> SearchTable(const std::string& path,
                                                       const std::string& own,
                                                       const std::string& remote) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::PathErrorText("open", path, errno));
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_col, remote_col, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_col >> remote_col >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode)) {
      continue;
    }
    if (!base::EqualFold(local_col, own) || !base::EqualFold(remote_col, remote)) continue;
    // A socket without inode is one its program has closed: the kernel no
    // longer knows its owner and shows uid 0.
    if (inode == "0") return base::Fail("peer socket already closed");
    std::uint32_t v = 0;
    for (char c : uid) {
      if (c < '0' || c > '9') return base::Fail("unreadable uid in " + path);
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return std::optional<std::uint32_t>(v);
  }
  return std::optional<std::uint32_t>();
}

// What sock_diag says of the peer's socket: its owner, that it is closed, or
// an errno (ENOENT also when the kernel has no TCP diagnostics at all).
struct DiagAnswer {
  std::optional<std::uint32_t> uid;
  bool closed = false;
  int err = 0;
};

// The one netlink socket of the process for sock_diag queries, opened once
// and kept: a lookup then needs no new descriptor, so it still answers when
// a flood of connections has used up the descriptor table. Queries take
// turns; each carries its own sequence number, so a late answer to an
// earlier query that timed out is skipped.
class DiagSocket {
 public:
  static DiagSocket& Get() {
    static DiagSocket socket;  // closed at exit
    return socket;
  }
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }

  // Opens the socket if it is not open yet; the errno of a failed open.
  int Open() {
    std::lock_guard lock(mu_);
    return OpenLocked();
  }

  DiagAnswer Ask(const ip::tcp::endpoint& local, const ip::tcp::endpoint& peer);

 private:
  DiagSocket() = default;
  int OpenLocked() {
    if (fd_ >= 0) return 0;
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return errno;
    timeval limit{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return 0;
  }
  // After a failed exchange the socket may hold stray answers: start afresh.
  void ResetLocked() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  int fd_ = -1;            // guarded by mu_
  std::uint32_t seq_ = 0;  // guarded by mu_
};

DiagAnswer DiagSocket::Ask(const ip::tcp::endpoint& local, const ip::tcp::endpoint& peer) {
  ip::address peer_addr = Unmapped(peer.address());
  ip::address local_addr = Unmapped(local.address());
  auto fail = [](int err) { return DiagAnswer{std::nullopt, false, err}; };
  if (peer_addr.is_v4() != local_addr.is_v4()) return fail(EAFNOSUPPORT);

  std::lock_guard lock(mu_);
  if (int err = OpenLocked()) return fail(err);
  const std::uint32_t seq = ++seq_;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = seq;
  msg.request.sdiag_family = peer_addr.is_v4() ? AF_INET : AF_INET6;
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination this end.
  msg.request.id.idiag_sport = htons(peer.port());
  msg.request.id.idiag_dport = htons(local.port());
  std::vector<unsigned char> src = Bytes(peer_addr), dst = Bytes(local_addr);
  std::memcpy(msg.request.id.idiag_src, src.data(), src.size());
  std::memcpy(msg.request.id.idiag_dst, dst.data(), dst.size());
  msg.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    ResetLocked();
    return fail(err);
  }
  alignas(nlmsghdr) std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ResetLocked();
      return fail(err);
    }
    // The messages of the answer, walked with unsigned lengths (NLMSG_OK and
    // NLMSG_NEXT mix signed and unsigned).
    std::size_t at = 0;
    const std::size_t end = static_cast<std::size_t>(n);
    while (end - at >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > end - at) break;
      at += std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), end - at);
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return fail(err->error ? -err->error : EPROTO);
      }
      if (h->nlmsg_type == NLMSG_DONE) return fail(ENOENT);
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return fail(EPROTO);
      auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // TIME_WAIT and closed FIN_WAIT2 sockets come without inode and with
      // uid 0: their owner is not known.
      if (diag->idiag_inode == 0) return DiagAnswer{std::nullopt, true, 0};
      return DiagAnswer{static_cast<std::uint32_t>(diag->idiag_uid), false, 0};
    }
  }
}

DiagAnswer AskSockDiag(const ip::tcp::endpoint& local, const ip::tcp::endpoint& peer) {
  return DiagSocket::Get().Ask(local, peer);
}

base::Result<std::uint32_t> DiagResult(const DiagAnswer& a, const ip::tcp::endpoint& peer) {
  if (a.uid) return *a.uid;
  return base::Fail(
      base::Sprintf("sock_diag %s: %s", EndpointText(peer),
                    a.closed ? "peer socket already closed" : base::ErrnoText(a.err)));
}

}  // namespace

bool IsLoopback(const ip::address& address) { return Unmapped(address).is_loopback(); }

void PreparePeerOwner() { (void)DiagSocket::Get().Open(); }

base::Result<std::uint32_t> PeerOwnerBySockDiag(const ip::tcp::endpoint& local,
                                                const ip::tcp::endpoint& peer) {
  return DiagResult(AskSockDiag(local, peer), peer);
}

base::Result<std::uint32_t> PeerOwnerByProcNet(const ip::tcp::endpoint& local,
                                               const ip::tcp::endpoint& peer,
                                               const std::string& proc_net) {
  ip::address peer_addr = Unmapped(peer.address());
  ip::address local_addr = Unmapped(local.address());
  // An IPv4 peer may be an IPv6 socket speaking IPv4: tcp6 lists it with
  // mapped addresses.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> searches;
  if (peer_addr.is_v4() && local_addr.is_v4()) {
    searches.push_back(
        {proc_net + "/tcp",
         {ProcNetText(peer_addr, peer.port()), ProcNetText(local_addr, local.port())}});
    ip::address p6 = ip::make_address_v6(ip::v4_mapped, peer_addr.to_v4());
    ip::address l6 = ip::make_address_v6(ip::v4_mapped, local_addr.to_v4());
    searches.push_back(
        {proc_net + "/tcp6", {ProcNetText(p6, peer.port()), ProcNetText(l6, local.port())}});
  } else if (peer_addr.is_v6() && local_addr.is_v6()) {
    searches.push_back(
        {proc_net + "/tcp6",
         {ProcNetText(peer_addr, peer.port()), ProcNetText(local_addr, local.port())}});
  }
  std::string tables;
  for (const auto& [path, texts] : searches) {
    auto found = SearchTable(path, texts.first, texts.second);
    if (!found) return base::Fail(found.error().Wrap("proc_net " + EndpointText(peer)));
    if (*found) return **found;
    tables += (tables.empty() ? "" : ", ") + path;
  }
  return base::Fail(base::Sprintf("proc_net %s: no such socket in %s", EndpointText(peer), tables));
}

base::Result<std::uint32_t> PeerOwner(const ip::tcp::endpoint& local,
                                      const ip::tcp::endpoint& peer) {
  // Set once sock_diag has answered about a socket: from then on its "no
  // such socket" is believed too, rather than read from the tables (a full
  // scan, milliseconds on a busy machine). Until then ENOENT may also mean
  // that the kernel has no TCP diagnostics.
  static std::atomic<bool> diag_answers{false};
  DiagAnswer diag = AskSockDiag(local, peer);
  if (diag.uid || diag.closed) {
    diag_answers.store(true, std::memory_order_relaxed);
    return DiagResult(diag, peer);
  }
  if (diag.err == ENOENT && diag_answers.load(std::memory_order_relaxed)) {
    return DiagResult(diag, peer);
  }
  auto by_proc = PeerOwnerByProcNet(local, peer);
  if (by_proc) return by_proc;
  return base::Fail(DiagResult(diag, peer).error().text() + "; " + by_proc.error().text());
}

}  // namespace http
