/*
 * Checks an endpoint text and derives from it what is needed to address a bucket. ParseEndpoint
 * strips one trailing slash, splits host from port, lower-cases the host and validates it, and
 * only then runs the cloud and region patterns, which match lower-case names alone. UseVirtualHost
 * later combines the resulting cloud flag with the bucket's name. The regular expressions are
 * function-local statics, compiled on first use and shared by later calls.
 */
#include "lib/s3/endpoint.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>

#include "lib/base/ascii.h"
#include "lib/base/format.h"

namespace s3 {
namespace {

bool IsIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Dot-separated labels of 1 to 63 letters, digits, hyphens or underscores,
// none beginning or ending with a hyphen; one trailing dot allowed.
bool IsValidDomain(std::string_view host) {
  // Only one dot is dropped: "host." passes, "." becomes empty and fails, and "a.." leaves "a.",
  // whose last label is empty.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // This must come before front() and back(), which need a non-empty label.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), IsLabelChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsValidPort(std::string_view port) {
  // The length limit keeps std::stoi in range (at most 99999), and it would throw on an empty
  // string.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

bool IsAmazonS3Host(const std::string& host) {
  // The group after "s3" must begin with a dot or hyphen, so "s3.eu-west-1.amazonaws.com" matches
  // but "s3x.amazonaws.com" does not.
  static const re2::RE2 re(R"(^s3([.-][a-z0-9.-]+)?\.amazonaws\.com(\.cn)?$)");
  return re2::RE2::FullMatch(host, re);
}

bool IsCloudHost(const std::string& host) {
  if (IsAmazonS3Host(host)) return true;
  if (host == "storage.googleapis.com") return true;
  // The suffix is 13 characters long, so a name must stand before it.
  return host.size() > 13 && host.ends_with(".aliyuncs.com");
}

std::string RegionFromHost(const std::string& host) {
  if (!IsAmazonS3Host(host)) return "";
  // "external-1" does not have the shape of a region, so the patterns below would find none in
  // this host.
  if (host == "s3-external-1.amazonaws.com") return "us-east-1";
  static const re2::RE2 dualstack(R"(^s3\.dualstack\.([a-z0-9-]+)\.amazonaws\.com(?:\.cn)?$)");
  static const re2::RE2 dotted(
      R"(^s3(?:-fips)?\.([a-z]{2}(?:-gov)?-[a-z]+-[0-9])\.amazonaws\.com(?:\.cn)?$)");
  // "s3-us-west-2.amazonaws.com" yields "us-west-2". Plain "s3.amazonaws.com" matches none of the
  // three and yields an empty region.
  static const re2::RE2 dashed(R"(^s3-([a-z]{2}(?:-gov)?-[a-z]+-[0-9])\.amazonaws\.com(?:\.cn)?$)");
  std::string region;
  if (re2::RE2::FullMatch(host, dualstack, &region) || re2::RE2::FullMatch(host, dotted, &region) ||
      re2::RE2::FullMatch(host, dashed, &region)) {
    return region;
  }
  return "";
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  std::string_view e = endpoint;
  if (!e.empty() && e.back() == '/') e.remove_suffix(1);
  if (e.find('/') != std::string_view::npos) {
    return base::Fail("Endpoint url cannot have fully qualified paths.");
  }
  // The message quotes the text in its original case but without the trailing slash removed above.
  auto bad_host = [&] {
    return base::Fail(
        base::Sprintf("Endpoint: %s does not follow ip address or domain name standards.", e));
  };

  Endpoint ep;
  std::string_view host = e;
  std::string_view port;
  bool bracketed = false;
  if (!e.empty() && e.front() == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos) return bad_host();
    host = e.substr(1, close - 1);
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      // After "]" nothing but a port may follow. "[::1]:" fails below because its port is empty,
      // so an empty `port` later on means that none was given.
      if (rest.front() != ':') return bad_host();
      port = rest.substr(1);
      if (!IsValidPort(port)) return bad_host();
    }
    bracketed = true;
  } else if (size_t colon = e.find(':'); colon != std::string_view::npos) {
    // A second colon means an IPv6 address without brackets, such as "::1", where host and port
    // could not be told apart.
    if (e.find(':', colon + 1) != std::string_view::npos) return bad_host();
    host = e.substr(0, colon);
    port = e.substr(colon + 1);
    if (!IsValidPort(port)) return bad_host();
  }

  ep.host = base::AsciiLower(host);
  if (bracketed) {
    // Brackets admit only IPv6: "[localhost]" is refused although "localhost" alone is valid.
    if (!IsIPv6(ep.host)) return bad_host();
  } else if (!IsIPv4(ep.host) && !IsValidDomain(ep.host)) {
    return bad_host();
  }
  ep.authority = bracketed ? "[" + ep.host + "]" : ep.host;
  if (!port.empty()) ep.authority += ":" + std::string(port);
  // Both lookups take the host without its port, so "s3.amazonaws.com:443" counts as a cloud host
  // too.
  ep.cloud = IsCloudHost(ep.host);
  ep.region = RegionFromHost(ep.host);
  return ep;
}

bool IsDnsCompatibleBucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The size check above guarantees that front() and back() exist.
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  return std::all_of(bucket.begin(), bucket.end(), [&](char c) { return alnum(c) || c == '-'; });
}

bool UseVirtualHost(const Endpoint& endpoint, std::string_view bucket) {
  return endpoint.cloud && IsDnsCompatibleBucket(bucket);
}

}  // namespace s3
