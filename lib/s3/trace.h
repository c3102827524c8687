// The request trace text of one HTTP exchange, with credentials redacted:
//
//   ---------START-HTTP---------
//   PUT /bucket/key HTTP/1.1            (request line and headers, no body)
//   Authorization: AWS4-HMAC-SHA256 Credential=**REDACTED**/..., Signature=**REDACTED**
//   ...
//   HTTP/1.1 200 OK                     (status line, headers; the body too
//   ...                                  unless 200/204/206; one final CRLF dropped)
//   ---------END-HTTP---------
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace s3 {

// The request head (request line and header lines, CRLF-terminated) with the
// Authorization header's credential and signature and the
// X-Amz-Security-Token value replaced by **REDACTED**.
std::string RedactRequestHead(std::string_view head);

// The whole trace block. `request_head` as sent, `response_head` the status
// line and headers ending in the blank line, `body` the response body.
std::string FormatTrace(std::string_view request_head, std::string_view response_head, long status,
                        std::string_view body);

}  // namespace s3
