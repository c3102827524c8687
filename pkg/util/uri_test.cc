#include "pkg/util/uri.h"

#include <gtest/gtest.h>

#include <string>

namespace wukd::util {
namespace {

struct Split {
  std::string input;
  std::string bucket, key;
};

TEST(ParseURI, Splits) {
  const Split cases[] = {
      {"storage://my_bucket/path/to/file.bin", "my_bucket", "path/to/file.bin"},
      {"storage:///k", "", "k"},
      {"storage://b/", "b", ""},
      {"storage:///", "", ""},
      {"storage://B0_x/a//b/../c", "B0_x", "a//b/../c"},
      // The key is verbatim: blanks, percent escapes, non-UTF-8 bytes.
      {"storage://b/ a%20b \xff", "b", " a%20b \xff"},
      {"storage://b/storage://c/d", "b", "storage://c/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = ParseURI(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->Bucket, c.bucket);
    EXPECT_EQ(u->Key, c.key);
  }
}

TEST(ParseURI, RejectsNonMatching) {
  const std::string cases[] = {
      "",
      "storage://my-bucket/k",  // hyphen in the bucket
      "storage://my.bucket/k",  // dot in the bucket
      "storage://bucket",       // no slash after the bucket
      "Storage://b/k",
      "STORAGE://b/k",
      "s3://b/k",
      "storage:/b/k",
      " storage://b/k",
      "storage://b\xc3\xa9/k",  // "\w" is ASCII only
      "storage://b/k\n",        // "$" is the end of the text
      "storage://b/k\nl",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto u = ParseURI(c);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().text(), "parse storage uri: no match found for given string");
  }
}

TEST(UriRe, IsTheFixedPattern) {
  EXPECT_TRUE(uriRe().ok());
  EXPECT_EQ(uriRe().pattern(), R"(^storage://(?P<bucket>\w*)\/(?P<key>.*)$)");
}

}  // namespace
}  // namespace wukd::util
