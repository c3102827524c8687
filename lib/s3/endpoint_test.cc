/*
 * Runs ParseEndpoint and the addressing rule over two tables of cases. The first table pins the
 * accepted forms and the exact error texts; the second pins the derived region and whether a
 * bucket is addressed as a virtual host. Each row sets a trace with its input, so a failure inside
 * the shared loop names the row.
 */
#include "lib/s3/endpoint.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

constexpr char kPaths[] = "Endpoint url cannot have fully qualified paths.";

// Repeats the parser's wording, so a change there has to be made here as well. The argument is the
// endpoint after its trailing slash is gone: the row "/" expects BadHost("").
std::string BadHost(const std::string& host) {
  return "Endpoint: " + host + " does not follow ip address or domain name standards.";
}

TEST(EndpointTest, Rules) {
  struct Case {
    std::string endpoint;
    std::string error;  // empty: accepted
    std::string authority;
  };
  // Rows with an empty error compare only the authority, which shows the lower-casing, the kept
  // port and the restored IPv6 brackets.
  const Case cases[] = {
      {"127.0.0.1:7480", "", "127.0.0.1:7480"},
      {"127.0.0.1:7480/", "", "127.0.0.1:7480"},
      {"minio.example.com", "", "minio.example.com"},
      {"Storage.Example.COM:443", "", "storage.example.com:443"},
      {"[::1]:9000", "", "[::1]:9000"},
      {"localhost", "", "localhost"},
      {"https://s3.amazonaws.com", kPaths, ""},
      {"http://127.0.0.1:9000", kPaths, ""},
      {"127.0.0.1:9000/bucket", kPaths, ""},
      {"host//", kPaths, ""},
      {"", BadHost(""), ""},
      {"/", BadHost(""), ""},
      {"bad host", BadHost("bad host"), ""},
      {"-leading.example.com", BadHost("-leading.example.com"), ""},
      {"a..b", BadHost("a..b"), ""},
      {"host:", BadHost("host:"), ""},
      {"host:99999", BadHost("host:99999"), ""},
      {"host:12ab", BadHost("host:12ab"), ""},
      {"::1", BadHost("::1"), ""},
      {"[::1", BadHost("[::1"), ""},
      {"exa$mple.com", BadHost("exa$mple.com"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto ep = ParseEndpoint(c.endpoint);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(ep.has_value()) << ep.error().text();
      EXPECT_EQ(ep->authority, c.authority);
    } else {
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().text(), c.error);
    }
  }
}

TEST(EndpointTest, RegionAndAddressing) {
  struct Case {
    std::string endpoint;
    std::string region;
    std::string bucket;
    bool virtual_host;
  };
  // "b12" has the minimum of three characters and "ab" is one short. The last row holds
  // "amazonaws.com" at the front of another domain, which must not count as a cloud host.
  const Case cases[] = {
      {"s3.amazonaws.com", "", "my-bucket", true},
      {"s3.eu-west-1.amazonaws.com", "eu-west-1", "my-bucket", true},
      {"s3-us-west-2.amazonaws.com", "us-west-2", "my-bucket", true},
      {"s3.dualstack.ap-south-1.amazonaws.com", "ap-south-1", "b12", true},
      {"s3.cn-north-1.amazonaws.com.cn", "cn-north-1", "my-bucket", true},
      {"s3.amazonaws.com", "", "my_bucket", false},  // not a DNS label
      {"s3.amazonaws.com", "", "my.bucket", false},  // dots break the TLS wildcard
      {"s3.amazonaws.com", "", "My-Bucket", false},
      {"s3.amazonaws.com", "", "ab", false},
      {"storage.googleapis.com", "", "my-bucket", true},
      {"127.0.0.1:7480", "", "my-bucket", false},
      {"minio.example.com", "", "my-bucket", false},
      {"amazonaws.com.example.org", "", "my-bucket", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket);
    auto ep = ParseEndpoint(c.endpoint);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(ep->region, c.region);
    EXPECT_EQ(UseVirtualHost(*ep, c.bucket), c.virtual_host);
  }
}

}  // namespace
}  // namespace s3
