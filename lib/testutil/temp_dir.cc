/*
 * Makes a uniquely named directory and removes it as a tree, depth first, since rmdir takes only
 * empty directories.
 */
#include "lib/testutil/temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace testutil {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / prefix).string() + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so afterwards tmpl holds the real name.
  if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("testutil::TempDir: mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Path(std::string_view name) const {
  std::string out = path_;
  out += '/';
  out += name;
  return out;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a link to a directory is unlinked below and its target is not
  // entered.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  // The listing is finished and closed before recursing, so nesting does not pile up open
  // directories.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) RemoveTree(path + "/" + name);
  ::rmdir(path.c_str());
}

}  // namespace testutil
