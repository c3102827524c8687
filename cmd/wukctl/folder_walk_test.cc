/*
 * Checks the folder walk against real files, links and pipes in a temporary directory, and the
 * joining of a storage prefix with a relative path. The fixture's file() builds the tree, each
 * test walks it and compares the entries in order, so the sorting is tested along with the kinds
 * and reasons. The URI cases need no files and use a plain TEST.
 */
#include "cmd/wukctl/folder_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/wukctl/upload_folder.h"
#include "lib/testutil/temp_dir.h"

namespace wukctl {
namespace {

namespace fs = std::filesystem;
using Kind = FolderEntry::Kind;

class FolderWalkTest : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(root_ / rel).parent_path());
    std::ofstream(root_ / rel) << content;
  }
  testutil::TempDir tmp_{"wukctl-walk-"};
  // Initialized from tmp_, so it must stay declared after it.
  const fs::path root_ = tmp_.path();
};

TEST_F(FolderWalkTest, RegularFilesBelowRealFoldersOnly) {
  file("b.bin");
  file("a/z.bin");
  file("a/deep/er/c.bin");
  file("a0.bin");
  file(".hidden");
  file("empty", "");
  // Folders without files yield no entry, so neither of these appears in the expected list.
  fs::create_directories(root_ / "nothing/inside");
  fs::create_symlink(root_ / "b.bin", root_ / "link-to-file");
  fs::create_directory_symlink(root_ / "a", root_ / "link-to-folder");
  // The target does not exist, yet the link is listed as a link because the walk does not resolve
  // it.
  fs::create_symlink(root_ / "gone", root_ / "a/dangling");
  ASSERT_EQ(::mkfifo((root_ / "a/pipe").c_str(), 0600), 0);

  struct Want {
    Kind kind;
    std::string relative;
    std::string reason;
  } want[] = {
      {Kind::kFile, ".hidden", ""},
      {Kind::kSymlink, "a/dangling", "a symbolic link"},
      {Kind::kFile, "a/deep/er/c.bin", ""},
      {Kind::kOther, "a/pipe", "a named pipe"},
      {Kind::kFile, "a/z.bin", ""},
      {Kind::kFile, "a0.bin", ""},
      {Kind::kFile, "b.bin", ""},
      {Kind::kFile, "empty", ""},
      {Kind::kSymlink, "link-to-file", "a symbolic link"},
      {Kind::kSymlink, "link-to-folder", "a symbolic link"},
  };
  auto got = WalkFolder(root_.string());
  // Fatal on a mismatch, since the loop below indexes want by got's size.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].relative);
    EXPECT_EQ(got[i].relative, want[i].relative);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].reason, want[i].reason);
    EXPECT_EQ(got[i].path, (root_ / want[i].relative).string());
  }
}

TEST_F(FolderWalkTest, EmptyAndUnreadableFolders) {
  EXPECT_TRUE(WalkFolder(root_.string()).empty());
  // A top folder that cannot be opened gives one entry instead of an empty list, which tells it
  // apart from an empty folder.
  auto missing = WalkFolder((root_ / "missing").string());
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].kind, Kind::kUnreadable);
  EXPECT_EQ(missing[0].relative, ".");
  EXPECT_EQ(missing[0].reason,
            "open " + (root_ / "missing").string() + ": no such file or directory");
  if (::geteuid() != 0) {  // root reads any folder
    file("locked/x.bin");
    file("open.bin");
    fs::permissions(root_ / "locked", fs::perms::none);
    auto got = WalkFolder(root_.string());
    // Access is restored before the assertions, because a failing ASSERT leaves the test at once.
    fs::permissions(root_ / "locked", fs::perms::owner_all);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, Kind::kUnreadable);
    EXPECT_EQ(got[0].relative, "locked");
    EXPECT_NE(got[0].reason.find("permission denied"), std::string::npos) << got[0].reason;
    // The walk goes on past the locked folder to its sibling.
    EXPECT_EQ(got[1].relative, "open.bin");
  }
}

TEST(StorageUriForTest, PrefixGetsItsSlash) {
  struct Case {
    const char* prefix;
    const char* relative;
    const char* want;
  } cases[] = {
      {"storage://b/run7/", "a/x.bin", "storage://b/run7/a/x.bin"},
      {"storage://b/run7", "a/x.bin", "storage://b/run7/a/x.bin"},
      {"storage://b/", "x.bin", "storage://b/x.bin"},
      {"storage://b", "x.bin", "storage://b/x.bin"},
      {"storage://b/run7/", "", "storage://b/run7/"},
  };
  // The last case shows that an empty relative path leaves the prefix as it is.
  for (const auto& c : cases) EXPECT_EQ(StorageUriFor(c.prefix, c.relative), c.want) << c.prefix;
}

}  // namespace
}  // namespace wukctl
