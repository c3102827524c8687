// The account that owns the other end of a TCP connection between two
// sockets of this machine (and of this network namespace), found through the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, an exact inet_diag lookup)
// or, where that is not available, through /proc/net/tcp and tcp6.
//
//   auto uid = http::PeerOwner(socket.local_endpoint(), socket.remote_endpoint());
//
// The peer's socket is the one whose own address is `peer` and whose remote
// address is `local`. Only an open socket has an owner: a socket its program
// has already closed (TIME_WAIT, or FIN_WAIT2 after close) is reported by the
// kernel without one and fails here, as does a socket that is gone.
//
// Safe from any thread. The lookups share one netlink socket, opened by
// PreparePeerOwner or the first lookup and kept open, so that a lookup needs
// no new descriptor (a flood may have used them all up).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace http {

// 127.0.0.0/8, ::1 and their IPv4-mapped IPv6 forms.
bool IsLoopback(const boost::asio::ip::address& address);

// Opens the shared netlink socket now, while descriptors are to be had.
void PreparePeerOwner();

// The uid owning the peer's socket: sock_diag first; /proc/net only when
// sock_diag could not answer (missing or refused; "no such socket" only
// until sock_diag has once answered about a socket).
base::Result<std::uint32_t> PeerOwner(const boost::asio::ip::tcp::endpoint& local,
                                      const boost::asio::ip::tcp::endpoint& peer);

// The two ways on their own, for tests. `proc_net` is the directory holding
// the tables "tcp" and "tcp6".
base::Result<std::uint32_t> PeerOwnerBySockDiag(const boost::asio::ip::tcp::endpoint& local,
                                                const boost::asio::ip::tcp::endpoint& peer);
base::Result<std::uint32_t> PeerOwnerByProcNet(const boost::asio::ip::tcp::endpoint& local,
                                               const boost::asio::ip::tcp::endpoint& peer,
                                               const std::string& proc_net = "/proc/net");

}  // namespace http
