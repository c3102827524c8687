// The MIME type of a file name's extension, from the system's table
// (/etc/mime.types) over a small built-in one. Safe from any thread; the
// table is read once, on first use.
#pragma once

#include <string>
#include <string_view>

namespace wukd::manager {

// The extension of the last path element, from its last "." on (".gz" for
// "a.tar.gz"); empty when there is none.
std::string_view fileExtension(std::string_view path);

// The registered type of `path`'s extension (exact case first, then lower
// case), or "application/octet-stream".
std::string contentTypeOf(std::string_view path);

}  // namespace wukd::manager
