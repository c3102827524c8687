// Lexical helpers for slash-separated file paths: nothing here looks at the
// file system.
//
//   base::JoinPath(home, ".wuk/db/uploader.db")   // "/home/u/.wuk/db/uploader.db"
//   base::DirName("/a/b/wuk.log")                  // "/a/b"
//   base::Extension("wuk.log")                     // ".log"
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same file: doubled separators merged, "."
// elements dropped, ".." elements resolved against what precedes them (a
// rooted path never climbs above "/"); "." for an empty result.
std::string CleanPath(std::string_view path);

// a and b joined with "/" and cleaned; empty elements are ignored, so an
// empty a gives b cleaned (and two empty elements give "").
std::string JoinPath(std::string_view a, std::string_view b);

// Everything before the last "/", cleaned ("/" for a file in the root, "."
// when the path has no "/").
std::string DirName(std::string_view path);

// What follows the last "/" (the whole path when it has none).
std::string_view BaseName(std::string_view path);

// The extension of the last element: from its last "." on, or empty when
// the last element has no ".".
std::string_view Extension(std::string_view path);

}  // namespace base
