// The files below a folder that `wukctl upload FOLDER` considers: every
// entry that is not itself a folder, found by descending into real folders
// only (a symbolic link is listed as one and never followed, whether it
// points to a file or to a folder). Safe from any thread.
//
//   for (const FolderEntry& e : WalkFolder("/data/run7")) ...   // "a.bin", "sub/b.bin", ...
#pragma once

#include <string>
#include <vector>

namespace wukctl {

struct FolderEntry {
  enum class Kind {
    kFile,        // a regular file: uploaded
    kSymlink,     // not followed
    kOther,       // a named pipe, socket or device
    kUnreadable,  // a folder that could not be listed; `reason` says why
  };
  Kind kind = Kind::kFile;
  std::string relative;  // below the folder, "/"-separated, e.g. "sub/b.bin"
  std::string path;      // the folder's path joined with `relative`
  std::string reason;    // kOther: what it is; kUnreadable: the error
};

// Depth first, the entries of each folder in byte order of their names (a
// folder's contents take its place in that order).
std::vector<FolderEntry> WalkFolder(const std::string& folder);

}  // namespace wukctl
