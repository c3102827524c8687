/*
 * Checks the path helpers as pure text operations, with tables of inputs and expected results. The
 * cases concentrate on empty parts, doubled slashes, the root and ".." elements that run out of
 * parents.
 */
#include "lib/base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string_view a, b, want;
  } joins[] = {
      {"/home/u", ".wuk/config.yaml", "/home/u/.wuk/config.yaml"},
      {"/home/u/", "/.wuk//db/./uploader.db", "/home/u/.wuk/db/uploader.db"},
      {".", ".wuk/logs/wuk.log", ".wuk/logs/wuk.log"},
      {"", "a//b/", "a/b"},
      {"a/", "", "a"},
      {"", "", ""},
      {"/a", "../../b", "/b"},
  };
  // A leading slash in b does not restart at the root, since it only doubles the separator. In
  // "/a" with "../../b" the first ".." removes "a" and the second is dropped at the root.
  for (const auto& c : joins) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  struct {
    std::string_view in, want;
  } cleans[] = {
      {"/a/b/../../..", "/"}, {"a/../../b", "../b"}, {"", "."},          {"./", "."},
      {"//a//b//", "/a/b"},   {"a/./b/.", "a/b"},    {"../..", "../.."},
  };
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, Parts) {
  struct Case {
    std::string_view path, dir, base, ext;
  } cases[] = {
      {"/a/b/wuk.log", "/a/b", "wuk.log", ".log"},
      {"/wuk.log", "/", "wuk.log", ".log"},
      {"wuk.log", ".", "wuk.log", ".log"},
      {".wuk/logs/wuk.log", ".wuk/logs", "wuk.log", ".log"},
      {"a.tar.gz", ".", "a.tar.gz", ".gz"},
      {"/a.d/README", "/a.d", "README", ""},
      {"/a.d/b.tar.gz", "/a.d", "b.tar.gz", ".gz"},
      {"wuk", ".", "wuk", ""},
      {"a//b", "a", "b", ""},
  };
  // For "a//b" the directory part is "a//", which cleaning shortens to "a".
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(Extension(c.path), c.ext) << c.path;
  }
}

}  // namespace
}  // namespace base
