#include "lib/http/local_addresses.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/os_error.h"

namespace http {
namespace ip = boost::asio::ip;
namespace {

// The form addresses are compared in: IPv4 for IPv4-mapped ones, no scope.
ip::address Plain(const ip::address& a) {
  if (!a.is_v6()) return a;
  ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return ip::address_v6(v6.to_bytes());
}

// A routing socket told of every address added or removed, or -1.
int OpenEventSocket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads what the kernel announced; only that something changed matters.
void Drain(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // ENOBUFS: some were lost
    return;
  }
}

}  // namespace

base::Result<std::vector<ip::address>> InterfaceAddresses() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return base::Fail(base::PathErrorText("getifaddrs", "", errno));
  std::vector<ip::address> out;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      out.push_back(Plain(ip::address_v6(b)));
    }
  }
  freeifaddrs(all);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

LocalAddresses::LocalAddresses() : list_(std::make_shared<const List>()) {
  events_fd_ = OpenEventSocket();  // before the first read: no change slips between
  (void)Refresh();
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

LocalAddresses::~LocalAddresses() {
  stop_.store(true);
  std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  if (stop_fd_ >= 0) close(stop_fd_);
  if (events_fd_ >= 0) close(events_fd_);
}

bool LocalAddresses::Contains(const ip::address& address) const {
  std::shared_ptr<const List> list;
  {
    std::lock_guard lock(mu_);
    list = list_;
  }
  return std::binary_search(list->begin(), list->end(), Plain(address));
}

base::Status LocalAddresses::Refresh() {
  auto list = InterfaceAddresses();
  if (!list) return base::Fail(list.error());
  auto fresh = std::make_shared<const List>(std::move(*list));
  std::lock_guard lock(mu_);
  list_ = std::move(fresh);
  return {};
}

void LocalAddresses::Run() {
  bool retry = false;
  while (!stop_.load()) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {events_fd_, POLLIN, 0}};
    int timeout = retry ? 1000 : (events_fd_ >= 0 ? -1 : 2000);
    // Without an eventfd (out of descriptors at start) the destructor cannot
    // wake the poll: look at the flag now and then instead.
    if (stop_fd_ < 0) timeout = timeout < 0 ? 200 : std::min(timeout, 200);
    int n = poll(fds, 2, timeout);
    if (stop_.load()) return;
    if (n < 0) continue;
    if (n > 0 && (fds[1].revents & POLLIN)) Drain(events_fd_);
    if (n == 0 && !retry && events_fd_ >= 0) continue;  // only the stop check's wake-up
    retry = !Refresh();
  }
}

}  // namespace http
