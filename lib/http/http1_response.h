// The bytes of an HTTP/1.1 response: status line, the handler's headers,
// Content-Length, the body. Trailers are dropped. Header fields whose names
// are not tokens are left out, and line breaks inside values become blanks,
// so a handler can never split the response.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>

#include "lib/http/handler.h"

namespace http {

// `close` adds "Connection: close"; `head` leaves the body out (its length is
// still announced).
std::string SerializeHttp1Response(const Response& response, bool close, bool head);

// The reason phrase of a status code ("OK", "Not Found"); "" when unknown.
std::string_view ReasonPhrase(int status);

// Whether `name` is a valid header field name (an HTTP token).
bool IsToken(std::string_view name);

}  // namespace http
