// The head of an HTTP response as libcurl's header callback hands it over,
// one line at a time: the status line (its code and reason), the header
// fields and the raw text. Pure functions on a plain value: safe from any
// thread for different values.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/headers.h"

namespace curl {

struct Response {
  long status = 0;
  // The status line's reason phrase; the standard one for the common codes
  // when the line has none (HTTP/2 has no reason phrase).
  std::string reason;
  // Names as received. HTTP/2 trailers, which arrive after the body, are
  // added to them.
  http::Headers headers;
  // The raw lines: status line, fields and the blank line, CRLF-terminated.
  std::string head;
};

// Reads one line of the header callback into `r`. A status line starts the
// response again (a final response after an interim 1xx one); a field line
// has its name and value trimmed of blanks; other lines only join `head`.
void ReadHeaderLine(std::string_view line, Response& r);

// "Not Found" for 404 and the other common codes; empty for the rest.
std::string_view StandardReason(long status);

}  // namespace curl
