/*
 * Opens a listening TCP socket and turns each failure into a one-line error text. OpenListener
 * first resolves host and port into one endpoint, then opens, binds and listens on the caller's
 * acceptor, in that order. For an empty host only the resolved port is used, and the address is
 * replaced by a wildcard. When bind or listen fails the acceptor is closed again.
 */
#include "lib/http/listen.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstring>
#include <memory>

#include "lib/base/format.h"
#include "lib/base/os_error.h"

namespace http {
namespace ip = boost::asio::ip;
namespace {

std::string AddrText(const ip::tcp::endpoint& ep, bool wildcard) {
  if (wildcard) return ":" + std::to_string(ep.port());
  return EndpointText(ep);
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

base::Result<ip::tcp::endpoint> Resolve(std::string_view host, std::string_view port) {
  std::string service = port.empty() ? "0" : std::string(port);
  bool digits = !service.empty() && std::all_of(service.begin(), service.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
  // The length test comes first so that stoi can't overflow; 65536 has five digits and fails on
  // its value. Service names skip this and go to getaddrinfo.
  if (digits && (service.size() > 5 || std::stoi(service) > 65535)) {
    return base::Fail(base::Sprintf("listen tcp: address %s: invalid port", service));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // getaddrinfo needs a zero-terminated string, which a string_view doesn't promise.
  std::string h(host);
  addrinfo* res = nullptr;
  int rv = getaddrinfo(host.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  // Frees the list on every return below; a null result is left alone.
  std::unique_ptr<addrinfo, AddrInfoFree> hold(res);
  // Without a host there is no name to blame, so any failure is put down to the port.
  if (rv == EAI_SERVICE || (rv != 0 && host.empty())) {
    return base::Fail(base::Sprintf("listen tcp: lookup tcp/%s: unknown port", service));
  }
  if (rv == EAI_NONAME || rv == EAI_NODATA) {
    return base::Fail(base::Sprintf("listen tcp: lookup %s: no such host", host));
  }
  if (rv != 0)
    return base::Fail(base::Sprintf("listen tcp: lookup %s: %s", host, gai_strerror(rv)));
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    // Remembers the first IPv6 address but keeps looking, as a later IPv4 one wins.
    if (!pick && ai->ai_family == AF_INET6) pick = ai;
  }
  if (!pick) return base::Fail(base::Sprintf("listen tcp: lookup %s: no such host", host));
  ip::tcp::endpoint ep;
  std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
  ep.resize(pick->ai_addrlen);
  return ep;
}

}  // namespace

std::string EndpointText(const ip::tcp::endpoint& ep) {
  ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

base::Status OpenListener(ip::tcp::acceptor& acceptor, std::string_view host,
                          std::string_view port) {
  auto resolved = Resolve(host, port);
  if (!resolved) return std::unexpected(resolved.error());
  ip::tcp::endpoint ep = *resolved;
  bool wildcard = host.empty();
  boost::system::error_code ec;
  if (wildcard) {
    // Dual-stack wildcard, falling back to IPv4 on hosts without IPv6.
    ep = ip::tcp::endpoint(ip::address_v6::any(), ep.port());
    acceptor.open(ep.protocol(), ec);
    // Has to be set before bind; if it fails, the IPv4 fallback is taken as well.
    if (!ec) acceptor.set_option(ip::v6_only(false), ec);
    if (ec) {
      if (acceptor.is_open()) acceptor.close(ec);
      ep = ip::tcp::endpoint(ip::address_v4::any(), ep.port());
      ec = {};
      acceptor.open(ep.protocol(), ec);
    }
  } else {
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) {
    return base::Fail(base::Sprintf("listen tcp %s: socket: %s", AddrText(ep, wildcard),
                                    base::LowerReason(ec.message())));
  }
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  // Address reuse is optional: its error is dropped and bind decides.
  ec = {};
  acceptor.bind(ep, ec);
  if (ec) {
    std::string text = base::Sprintf("listen tcp %s: bind: %s", AddrText(ep, wildcard),
                                     base::LowerReason(ec.message()));
    // Overwrites ec, which is why the text is built first.
    acceptor.close(ec);
    return base::Fail(text);
  }
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string text = base::Sprintf("listen tcp %s: listen: %s", AddrText(ep, wildcard),
                                     base::LowerReason(ec.message()));
    acceptor.close(ec);
    return base::Fail(text);
  }
  return {};
}

}  // namespace http
