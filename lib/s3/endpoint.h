// The object store's address: checks an endpoint text ("host" or
// "host:port", no scheme, no path), derives the region from well-known cloud
// host names and decides between virtual-host and path addressing of a
// bucket.
//
//   auto ep = s3::ParseEndpoint("s3.eu-west-1.amazonaws.com");
//   ep->region;                              // "eu-west-1"
//   s3::UseVirtualHost(*ep, "my-bucket");    // true: my-bucket.s3.eu-west-1...
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace s3 {

struct Endpoint {
  std::string host;       // host name or IP address (an IPv6 address without brackets)
  std::string authority;  // host (IPv6 in brackets) and ":port" when given: for URLs and Host
  bool cloud = false;     // a cloud host that serves buckets as virtual hosts
  std::string region;     // derived from the host name; empty when it names none
};

// Fails with "Endpoint url cannot have fully qualified paths." for a scheme
// or a path (one trailing "/" is allowed), and with "Endpoint: %s does not
// follow ip address or domain name standards." for a host that is neither
// an IP address nor a valid domain name (or a bad port).
base::Result<Endpoint> ParseEndpoint(std::string_view endpoint);

// A bucket name usable as a DNS label under TLS: 3 to 63 lower-case letters,
// digits and hyphens, starting and ending with a letter or digit.
bool IsDnsCompatibleBucket(std::string_view bucket);

// Virtual-host addressing only for the well-known cloud hosts and
// DNS-compatible buckets; path addressing for everything else.
bool UseVirtualHost(const Endpoint& endpoint, std::string_view bucket);

}  // namespace s3
