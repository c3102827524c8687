// Who the server serves: rules that keep a local API to this machine's own
// clients, applied by each connection before a request reaches the handler.
//
// Host rule. Every request names an allowed host: an HTTP/1.x request in its
// one Host header, an HTTP/2 request in :authority or, without one, in its one
// Host header (when both are there, both must pass). Allowed, with or without
// a port: an IPv4 literal, a bracketed IPv6 literal, "localhost", and the
// configured names. Names compare ignoring letter case and one trailing dot.
// A value that does not parse (userinfo, a bad port, stray characters) is
// refused, and so is a request without a host.
//
// Origin rule. A request that carries Origin is served only when each of its
// Origin values is an http or https origin whose host is loopback
// (127.0.0.0/8, ::1, "localhost") or one of the configured names. "null" is
// refused.
//
// Account rule (when accounts are configured). A connection from this
// machine, that is whose peer has a loopback address or one of the machine's
// own interface addresses (local_addresses.h) or the connection's own local
// address, is served only when the peer's socket belongs to one of the
// accounts; the owner is looked up once per connection, when it is accepted
// (peer_owner.h). A lookup that fails refuses. Peers on other machines (and
// in other network namespaces) are not checked.
//
// Why: a web page whose own name is made to resolve to 127.0.0.1 (DNS
// rebinding) reaches the server as a same-origin page with that name in Host,
// and a page on a foreign origin sends its origin; other accounts of a shared
// machine reach loopback as the owner does.
//
//   http::Admission::Rules rules;
//   rules.allowed_hosts = {"box.lan"};
//   rules.loopback_accounts = {geteuid(), 0};
//   rules.on_refusal = [](const http::Refusal& r) { log(r.Describe()); };
//   options.admission = std::make_shared<const http::Admission>(std::move(rules));
//
// Thread-safe: immutable after construction. on_refusal runs on a network
// thread, once per refused request, and must not block.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"
#include "lib/http/local_addresses.h"

namespace http {

// Why a request was refused.
struct Refusal {
  enum class Kind { kHost, kOrigin, kAccount };
  Kind kind = Kind::kHost;
  // kHost, kOrigin: the header the value came from ("Host", ":authority",
  // "Origin") and the value as received; both empty when no host was named.
  std::string header;
  std::string value;
  // kAccount: the account owning the peer's socket, or, when it could not be
  // found, why.
  std::optional<std::uint32_t> uid;
  std::string lookup_error;
  std::string remote_address;  // "ip:port" of the peer

  // For a log line, values quoted: `Host "evil.example:8091" not allowed`,
  // `no Host`, `connection from uid 1001, not an allowed account`.
  std::string Describe() const;
  // Who was refused, for grouping refusals: "uid 1001" when the account is
  // known, else the peer's address without its port ("127.0.0.1").
  std::string Source() const;
  // Why, without the refused value: "Host not allowed", "Origin not
  // allowed", "not an allowed account", "account unknown".
  std::string_view Reason() const;
};

class Admission {
 public:
  struct Rules {
    // Host names served besides IP literals and "localhost"; entries may also
    // be IP literals (with or without brackets), which then count as
    // allowed origins too. Empty entries are ignored.
    std::vector<std::string> allowed_hosts;
    // Accounts whose connections from this machine are served; empty: any
    // account (and no look-ups at all).
    std::vector<std::uint32_t> loopback_accounts;
    // Told of every refused request.
    std::function<void(const Refusal&)> on_refusal;
  };

  explicit Admission(Rules rules);

  // The host and origin rules for one request; nothing when it may be served.
  // `request.remote_address` goes into the refusal.
  std::optional<Refusal> CheckRequest(const Request& request) const;

  // Whether the account rule applies (accounts are configured).
  bool checks_peers() const { return !accounts_.empty(); }

  // The account rule for one accepted connection; nothing when its requests
  // may be served. For a peer on this machine it blocks briefly on a netlink
  // round trip (or a read of /proc/net): not for an I/O thread. Whether the
  // peer is on this machine takes no system call.
  std::optional<Refusal> CheckPeer(const boost::asio::ip::tcp::socket& socket,
                                   std::string remote_address) const;
  // The same for the connection between `local` (this server's end) and
  // `peer`.
  std::optional<Refusal> CheckPeer(const boost::asio::ip::tcp::endpoint& local,
                                   const boost::asio::ip::tcp::endpoint& peer,
                                   std::string remote_address) const;

  // Reports `refusal` to on_refusal and returns the 403 to answer: a short
  // plain text naming what was refused ("http: Host not allowed").
  Response Refuse(const Refusal& refusal) const;

 private:
  bool IsAllowedName(std::string_view host) const;

  std::vector<std::string> names_;  // lower case, no brackets or trailing dot
  std::vector<std::uint32_t> accounts_;
  std::shared_ptr<LocalAddresses> local_;  // when accounts_ is not empty
  std::function<void(const Refusal&)> on_refusal_;
};

}  // namespace http
