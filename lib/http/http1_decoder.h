// Incremental decoding of HTTP/1.x requests from the bytes of one connection,
// without any I/O: the connection appends what it reads and asks for the next
// event. Requests come out whole (body read to its end); trailer fields of a
// chunked body are dropped. Pipelined requests come out one after another.
//
//   Http1Decoder dec(limits);
//   buffer.append(bytes);
//   for (auto ev = dec.Next(buffer); ev.kind != Http1Event::kNeedMore; ev = dec.Next(buffer)) ...
//
// Not thread-safe: one decoder belongs to one connection (its strand).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/http/handler.h"

namespace http {

struct Http1Limits {
  std::size_t max_body_bytes = 64 << 20;
  std::size_t max_header_bytes = 1 << 20;
};

struct Http1Event {
  enum Kind {
    kNeedMore,    // read more bytes, then call Next again
    kHeaderDone,  // a request's header block is complete; its body follows
    kRequest,     // a whole request
    kError,       // the bytes are not a request we serve; answer `status` and close
  };
  Kind kind = kNeedMore;
  // kHeaderDone: the client waits for "100 Continue" before sending the body,
  // and whether a body follows at all.
  bool expect_continue = false;
  bool body_follows = false;
  // kRequest: the request (remote_address empty), and whether the connection
  // may carry another request after the response. kHeaderDone: the same
  // without its body.
  Request request;
  bool keep_alive = false;
  // kError: the status to answer (400, 413, 431, 505) and its text.
  int status = 0;
  std::string text;
};

class Http1Decoder {
 public:
  explicit Http1Decoder(Http1Limits limits = {});
  ~Http1Decoder();
  Http1Decoder(const Http1Decoder&) = delete;
  Http1Decoder& operator=(const Http1Decoder&) = delete;

  // Decodes from the front of `in`, erasing the bytes it consumed. After
  // kError the decoder is spent.
  Http1Event Next(std::string& in);

  // Whether a request has begun (its header is complete) and not yet come out.
  bool in_request() const;

 private:
  struct Parser;
  Http1Limits limits_;
  std::unique_ptr<Parser> parser_;
  bool header_reported_ = false;
  bool failed_ = false;
  Headers headers_;  // the request's header fields, taken before any trailer
};

}  // namespace http
