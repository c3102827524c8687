// Opening the server's listening socket from a configured host and port, with
// error texts in the form "listen tcp :8091: bind: address already in use".
//
// Safe from any thread; the acceptor passed in must not be in use elsewhere.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace http {

// Opens, binds and listens `acceptor`. Host "" is every interface (IPv6
// dual-stack, IPv4 where IPv6 is missing); other hosts resolve, and their
// first IPv4 address (else their first address) is bound. The port goes to
// the resolver as written; "" means "0", a free port.
base::Status OpenListener(boost::asio::ip::tcp::acceptor& acceptor, std::string_view host,
                          std::string_view port);

// "ip:port", IPv6 in brackets, IPv4-mapped IPv6 shown as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace http
