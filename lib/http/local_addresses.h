// The addresses of this machine's own interfaces (in this network
// namespace), kept current without a look-up on the caller's thread: a
// connection from one of them comes from a program on this machine, whose
// socket has an owner the kernel can name.
//
//   http::LocalAddresses local;
//   if (local.Contains(peer.address())) ...   // a snapshot, no system call
//
// A thread of its own reads the interface addresses (getifaddrs) at start and
// again whenever the kernel announces a change on a routing socket
// subscribed to address events; without such a socket it reads them every
// two seconds. A read that fails (out of descriptors, say) keeps the last
// list and is retried a second later.
//
// Thread-safe: Contains may be called from any thread and only takes a lock
// to copy a pointer. The destructor stops and joins the thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace http {

class LocalAddresses {
 public:
  LocalAddresses();
  ~LocalAddresses();
  LocalAddresses(const LocalAddresses&) = delete;
  LocalAddresses& operator=(const LocalAddresses&) = delete;

  // Whether `address` (an IPv4-mapped IPv6 address counts as its IPv4
  // address; an IPv6 scope is ignored) is one of the interfaces' addresses,
  // as of the last read.
  bool Contains(const boost::asio::ip::address& address) const;

  // Reads the addresses now, on the calling thread (for tests; the thread
  // keeps them current by itself).
  base::Status Refresh();

 private:
  using List = std::vector<boost::asio::ip::address>;
  void Run();

  mutable std::mutex mu_;
  std::shared_ptr<const List> list_;  // guarded by mu_
  int events_fd_ = -1;                // routing socket with address events, or -1
  int stop_fd_ = -1;                  // eventfd that wakes Run to stop, or -1
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The interface addresses as getifaddrs gives them, IPv4-mapped addresses
// unmapped and IPv6 scopes dropped.
base::Result<std::vector<boost::asio::ip::address>> InterfaceAddresses();

}  // namespace http
