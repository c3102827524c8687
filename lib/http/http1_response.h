// The bytes of an HTTP/1.1 response: status line, the handler's headers,
// Content-Length, the body. Trailers are dropped. Header fields whose names
// are not tokens are left out, and line breaks inside values become blanks,
// so a handler can never split the response.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace http {

// `close` adds "Connection: close"; `head` leaves the body out (its length is
// still announced).
std::string SerializeHttp1Response(const Response& response, bool close, bool head);

// The head of a response whose body follows over time: like the above, but
// without Content-Length; with `chunked`, "Transfer-Encoding: chunked" and
// `response.body` as the first chunk, else the body as is, running to the
// close. `head` leaves the body out.
std::string SerializeHttp1StreamHead(const Response& response, bool close, bool head, bool chunked);

// One chunk of a chunked body; nothing for no bytes (an empty chunk would end
// the body).
std::string Http1Chunk(std::string_view data);
inline constexpr std::string_view kHttp1LastChunk = "0\r\n\r\n";

// Whether a response with `status` has a body (not 1xx, 204 or 304).
bool Http1BodyAllowed(int status);

// The reason phrase of a status code ("OK", "Not Found"); "" when unknown.
std::string_view ReasonPhrase(int status);

// Whether `name` is a valid header field name (an HTTP token).
bool IsToken(std::string_view name);

}  // namespace http
