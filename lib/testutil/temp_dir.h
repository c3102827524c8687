// Test helper: a fresh directory under the system's temporary directory
// ($TMPDIR, else /tmp), removed with everything in it when the object goes,
// also entries whose permission bits a test took away. The process aborts
// when the directory cannot be made.
//
//   testutil::TempDir dir("wukd-db-");
//   OpenStore(dir.Path("db/uploader.db"));
//
// Not copyable; one owner.
#pragma once

#include <string>
#include <string_view>

namespace testutil {

class TempDir {
 public:
  // The directory is named prefix + six random characters.
  explicit TempDir(std::string_view prefix = "wukd-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// Removes path and, when it is a directory, everything below it, making
// directories searchable and writable first; symbolic links are removed,
// never followed. Missing entries are no error.
void RemoveTree(const std::string& path);

}  // namespace testutil
