/*
 * Tests that a TempDir is unique and leaves nothing behind, even with locked directories and links
 * in it, and that the file helpers keep bytes intact and report failure.
 */
#include "lib/testutil/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/testutil/files.h"

namespace testutil {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, FreshDirectoriesRemovedWithEverythingInThem) {
  std::string kept_outside;
  std::string path;
  {
    TempDir outside("wukd-testutil-outside-");
    kept_outside = outside.Path("target");
    ASSERT_TRUE(WriteFile(kept_outside, "stays"));
    {
      TempDir dir("wukd-testutil-");
      TempDir other("wukd-testutil-");
      path = dir.path();
      EXPECT_NE(dir.path(), other.path());
      EXPECT_TRUE(fs::path(path).filename().string().starts_with("wukd-testutil-"));
      EXPECT_TRUE(fs::is_directory(path));
      EXPECT_EQ(dir.Path("a/b"), path + "/a/b");

      // A tree a test made hard to remove: a directory without permissions
      // holding a file, and a link to a file outside.
      fs::create_directories(dir.Path("locked/deeper"));
      ASSERT_TRUE(WriteFile(dir.Path("locked/deeper/file"), "x"));
      // The inner directory is locked first; once the outer one has no permissions, an ordinary
      // user cannot reach the inner path.
      ASSERT_EQ(::chmod(dir.Path("locked/deeper").c_str(), 0), 0);
      ASSERT_EQ(::chmod(dir.Path("locked").c_str(), 0), 0);
      ASSERT_EQ(::symlink(kept_outside.c_str(), dir.Path("link").c_str()), 0);
    }
    // symlink_status does not follow links, so whatever might remain at the path itself would
    // count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    // The link in dir pointed at this file, so its unchanged content shows that the removal did
    // not follow the link.
    EXPECT_EQ(ReadFile(kept_outside), "stays");
  }
  EXPECT_FALSE(fs::exists(kept_outside));
}

TEST(FilesTest, ReadAndWrite) {
  TempDir dir;
  EXPECT_EQ(ReadFile(dir.Path("missing")), std::nullopt);
  // The length of 3 is given because a plain literal would stop at the NUL.
  ASSERT_TRUE(WriteFile(dir.Path("f"), std::string("a\0b", 3)));
  EXPECT_EQ(ReadFile(dir.Path("f")), std::string("a\0b", 3));
  ASSERT_TRUE(WriteFile(dir.Path("f"), ""));
  // An empty file reads as an empty string, unlike a missing one, which gives nullopt.
  EXPECT_EQ(ReadFile(dir.Path("f")), "");
  // Fails because the parent directories do not exist and opening a file does not create them.
  EXPECT_FALSE(WriteFile(dir.Path("no/such/dir"), "x"));
}

}  // namespace
}  // namespace testutil
