// The storage URI of an upload request: "storage://BUCKET/KEY" taken apart
// into the bucket and the object key.
//
//   auto u = wukd::util::ParseURI("storage://my_bucket/path/to/file.bin");
//   u->Bucket;  // "my_bucket"
//   u->Key;     // "path/to/file.bin"
//
// The bucket is ASCII letters, digits and underscores only (possibly empty)
// and ends at the first slash; the key is everything after it, verbatim. Pure
// functions, safe from any thread; the pattern is compiled on first use
// (start-up calls uriRe() to do it early).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "re2/re2.h"

namespace wukd::util {

struct URI {
  std::string Bucket;
  std::string Key;
};

// Fails with "parse storage uri: no match found for given string".
base::Result<URI> ParseURI(std::string_view uri);

// The compiled storage URI pattern.
const re2::RE2& uriRe();

}  // namespace wukd::util
