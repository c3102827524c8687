/*
 * Builds a complete error response in memory, leaving `stream` and the trailers unset so that
 * nothing follows the body.
 */
#include "lib/http/handler.h"

namespace http {

Response PlainTextError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body.push_back('\n');
  return r;
}

}  // namespace http
