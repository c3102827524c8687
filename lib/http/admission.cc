/*
 * Decides whether a request or a connection may be served, and turns a refusal into log texts and
 * a 403 answer. The constructor brings the configured hosts into the same normal form that request
 * values are parsed into, so matching a name is a plain string comparison. CheckRequest applies
 * the host rule and then the origin rule, while CheckPeer looks at the account behind a
 * connection. Both return nothing when the rule is met and otherwise a Refusal, which Refuse
 * reports to the callback and answers.
 */
#include "lib/http/admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/ascii.h"
#include "lib/base/format.h"
#include "lib/http/peer_owner.h"

namespace http {
namespace asio = boost::asio;
namespace {

// The host of a Host, :authority or origin value, without port or brackets:
// an address for IP literals, else a lower-case name without trailing dot.
struct Host {
  // When set, name is empty; otherwise name holds the text to compare with the allowed names.
  std::optional<asio::ip::address> ip;
  std::string name;
};

bool IsPort(std::string_view p) {
  // The length limit keeps v at 99999 or less, so the sum cannot overflow; "65536" gets through
  // the loop and fails the final comparison.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// inet_pton's strict forms only: dotted quads for IPv4; no zone for IPv6.
std::optional<asio::ip::address> ParseIP(std::string_view text, int family) {
  std::string s(text);
  if (family == AF_INET) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return asio::ip::address_v4(ntohl(a.s_addr));
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.s6_addr, b.size());
  return asio::ip::address_v6(b);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<Host> ParseHostPort(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = v.substr(close + 1);
    // Only nothing or a colon with a valid port may follow the bracket: "[::1]:8091" leaves
    // ":8091" and passes, "[::1]x" is refused.
    if (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1)))) return std::nullopt;
    // The opening bracket is at index 0, so close - 1 is the length between the brackets: for
    // "[::1]" close is 4 and three characters are taken.
    auto ip = ParseIP(v.substr(1, close - 1), AF_INET6);
    if (!ip) return std::nullopt;
    return Host{ip, ""};
  }
  std::string_view host = v;
  if (std::size_t colon = v.find(':'); colon != std::string_view::npos) {
    // A second colon (an unbracketed IPv6 literal) leaves no valid port.
    if (!IsPort(v.substr(colon + 1))) return std::nullopt;
    host = v.substr(0, colon);
  }
  // Tried before the name check because digits and dots are name characters too. A short form such
  // as "127.1" is no address to inet_pton, so it goes on as a name and must be configured to pass.
  if (auto ip = ParseIP(host, AF_INET)) return Host{ip, ""};
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) return std::nullopt;
  return Host{std::nullopt, base::AsciiLower(host)};
}

// "http://host[:port]" or "https://host[:port]", scheme in any case.
std::optional<Host> ParseOrigin(std::string_view v) {
  std::string_view rest;
  if (base::HasPrefixFold(v, "http://")) {
    rest = v.substr(7);
  } else if (base::HasPrefixFold(v, "https://")) {
    rest = v.substr(8);
  } else {
    return std::nullopt;  // "null" among others
  }
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return ParseHostPort(rest);
}

// The form an allowed entry is compared in: a name as ParseHostPort gives it,
// or an address's text.
std::string Key(const Host& h) { return h.ip ? h.ip->to_string() : h.name; }

Refusal HeaderRefusal(Refusal::Kind kind, std::string header, std::string_view value,
                      const Request& r) {
  Refusal out;
  out.kind = kind;
  out.header = std::move(header);
  out.value = std::string(value);
  out.remote_address = r.remote_address;
  return out;
}

}  // namespace

std::string Refusal::Describe() const {
  switch (kind) {
    case Kind::kHost:
    case Kind::kOrigin:
      // CheckRequest leaves the header empty only for a request that named no host at all.
      if (header.empty()) return "no Host";
      return base::Sprintf("%s %q not allowed", header, value);
    case Kind::kAccount:
      if (uid) return base::Sprintf("connection from uid %d, not an allowed account", *uid);
      return "account of the connection unknown: " + lookup_error;
  }
  return "";
}

std::string Refusal::Source() const {
  if (kind == Kind::kAccount && uid) return base::Sprintf("uid %d", *uid);
  std::string_view host = remote_address;
  // Splits at the last colon because an IPv6 address contains colons itself: "[::1]:54321" becomes
  // "[::1]", and then "::1" once the brackets are gone.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host.empty() ? "an unknown peer" : std::string(host);
}

std::string_view Refusal::Reason() const {
  switch (kind) {
    case Kind::kHost:
      return "Host not allowed";
    case Kind::kOrigin:
      return "Origin not allowed";
    case Kind::kAccount:
      return uid ? "not an allowed account" : "account unknown";
  }
  return "";
}

Admission::Admission(Rules rules)
    : accounts_(std::move(rules.loopback_accounts)), on_refusal_(std::move(rules.on_refusal)) {
  // Without accounts local_ stays null; both CheckPeer overloads return before they would use it.
  if (!accounts_.empty()) {
    PreparePeerOwner();
    local_ = std::make_shared<LocalAddresses>();
  }
  for (std::string_view entry : rules.allowed_hosts) {
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    std::optional<Host> h;
    // Entries carry no port, so a colon can only mean an IPv6 literal. An entry such as
    // "box.lan:8080" does not parse and adds no name.
    if (entry.find(':') != std::string_view::npos) {
      if (auto ip = ParseIP(entry, AF_INET6)) h = Host{ip, ""};
    } else {
      h = ParseHostPort(entry);
    }
    // Storing the key rather than the entry makes spellings equal: "Box.LAN." is kept as
    // "box.lan", and an IPv6 literal as the text its parsed address prints.
    if (h) names_.push_back(Key(*h));
  }
}

// The key must already be in the form Key() gives, since the comparison is exact.
bool Admission::IsAllowedName(std::string_view key) const {
  return key == "localhost" || std::find(names_.begin(), names_.end(), key) != names_.end();
}

std::optional<Refusal> Admission::CheckRequest(const Request& r) const {
  auto host_allowed = [&](std::string_view v) {
    auto h = ParseHostPort(v);
    // Any IP literal passes here, loopback or not; only names need to be allowed.
    return h && (h->ip || IsAllowedName(h->name));
  };
  std::vector<std::string_view> hosts = r.headers.Values("Host");
  // A repeated Host header is refused even when both values agree or :authority is present; the
  // second value is the one reported.
  if (hosts.size() > 1) return HeaderRefusal(Refusal::Kind::kHost, "Host", hosts[1], r);
  if (r.authority) {
    if (!host_allowed(*r.authority)) {
      return HeaderRefusal(Refusal::Kind::kHost, ":authority", *r.authority, r);
    }
  } else if (hosts.empty()) {
    return HeaderRefusal(Refusal::Kind::kHost, "", "", r);
  }
  if (!hosts.empty() && !host_allowed(hosts[0])) {
    return HeaderRefusal(Refusal::Kind::kHost, "Host", hosts[0], r);
  }
  for (std::string_view origin : r.headers.Values("Origin")) {
    auto h = ParseOrigin(origin);
    bool loopback = h && h->ip && IsLoopback(*h->ip);
    // A non-loopback address passes as Host but not as Origin, unless it is configured. Testing !h
    // first keeps Key from reading an empty result.
    if (!h || !(loopback || IsAllowedName(Key(*h)))) {
      return HeaderRefusal(Refusal::Kind::kOrigin, "Origin", origin, r);
    }
  }
  return std::nullopt;
}

std::optional<Refusal> Admission::CheckPeer(const asio::ip::tcp::socket& socket,
                                            std::string remote_address) const {
  if (accounts_.empty()) return std::nullopt;
  Refusal out;
  out.kind = Refusal::Kind::kAccount;
  out.remote_address = std::move(remote_address);
  boost::system::error_code local_ec, peer_ec;
  auto local = socket.local_endpoint(local_ec);
  auto peer = socket.remote_endpoint(peer_ec);
  // Without both endpoints the owner cannot be looked up, so the connection is refused instead of
  // passing unchecked.
  if (local_ec || peer_ec) {
    out.lookup_error = "endpoints: " + (local_ec ? local_ec : peer_ec).message();
    return out;
  }
  // The address was moved into `out` above, so it has to be passed on from there.
  return CheckPeer(local, peer, std::move(out.remote_address));
}

std::optional<Refusal> Admission::CheckPeer(const asio::ip::tcp::endpoint& local,
                                            const asio::ip::tcp::endpoint& peer,
                                            std::string remote_address) const {
  // Repeated because this overload can be called directly, and local_ may be null without
  // accounts.
  if (accounts_.empty()) return std::nullopt;
  Refusal out;
  out.kind = Refusal::Kind::kAccount;
  out.remote_address = std::move(remote_address);
  // A peer on another machine has no socket here to look up.
  // (The connection's own address counts too: a machine can take addresses
  // that no interface lists, by a local route.)
  bool from_here = IsLoopback(peer.address()) || peer.address() == local.address() ||
                   local_->Contains(peer.address());
  if (!from_here) return std::nullopt;
  auto uid = PeerOwner(local, peer);
  if (uid && std::find(accounts_.begin(), accounts_.end(), *uid) != accounts_.end()) {
    return std::nullopt;
  }
  // Exactly one of uid and lookup_error is filled in; Describe, Source, Reason and Refuse tell the
  // two cases apart by uid.
  if (uid) {
    out.uid = *uid;
  } else {
    out.lookup_error = uid.error().text();
  }
  return out;
}

Response Admission::Refuse(const Refusal& refusal) const {
  // The callback runs on the calling thread before the answer is built, and receives the refused
  // value or uid, which the response text leaves out.
  if (on_refusal_) on_refusal_(refusal);
  switch (refusal.kind) {
    case Refusal::Kind::kHost:
      return PlainTextError(403, "http: Host not allowed");
    case Refusal::Kind::kOrigin:
      return PlainTextError(403, "http: Origin not allowed");
    case Refusal::Kind::kAccount:
      break;
  }
  return PlainTextError(403, refusal.uid ? "http: connection from another account"
                                         : "http: account of the connection unknown");
}

}  // namespace http
