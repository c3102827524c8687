/*
 * Turns a folder into a flat list of entries. WalkFolder starts walk with an empty prefix, and
 * walk calls itself for each real folder, extending path and relative name together and appending
 * to one shared list. Errors become kUnreadable entries in that list, so one bad folder does not
 * end the walk.
 */
#include "cmd/wukctl/folder_walk.h"

#include <algorithm>
#include <filesystem>

#include "lib/base/os_error.h"

namespace wukctl {
namespace {

namespace fs = std::filesystem;

std::string kindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    default:
      return "not a regular file";
  }
}

void walk(const fs::path& dir, const std::string& prefix, std::vector<FolderEntry>& out) {
  std::error_code ec;
  // Gathering the names first closes the folder's handle before walk descends.
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    // The top folder has an empty prefix and is reported as "."; names read before the error are
    // dropped.
    out.push_back({FolderEntry::Kind::kUnreadable, prefix.empty() ? "." : prefix, dir.string(),
                   base::PathErrorText("open", dir.string(), ec.value())});
    return;
  }
  // Sorting names per folder puts a/z.bin before a-b.bin, where sorting whole paths would reverse
  // them.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path path = dir / name;
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // status() would follow a link, and a link to a parent folder could then recurse without end.
    auto status = fs::symlink_status(path, ec);
    if (ec) {
      // Gone since the listing, or its folder cannot be searched.
      out.push_back({FolderEntry::Kind::kUnreadable, relative, path.string(),
                     base::PathErrorText("stat", path.string(), ec.value())});
      continue;
    }
    switch (status.type()) {
      case fs::file_type::directory:
        walk(path, relative, out);
        break;
      case fs::file_type::regular:
        out.push_back({FolderEntry::Kind::kFile, relative, path.string(), ""});
        break;
      case fs::file_type::symlink:
        out.push_back({FolderEntry::Kind::kSymlink, relative, path.string(), "a symbolic link"});
        break;
      default:
        out.push_back({FolderEntry::Kind::kOther, relative, path.string(), kindOf(status.type())});
    }
  }
}

}  // namespace

std::vector<FolderEntry> WalkFolder(const std::string& folder) {
  std::vector<FolderEntry> out;
  walk(fs::path(folder), "", out);
  return out;
}

}  // namespace wukctl
