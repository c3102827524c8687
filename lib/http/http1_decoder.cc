/*
 * Turns the bytes of a connection into request events by driving a Beast parser, one parser per
 * request. Each pass of the loop in Next first reports what the parser has already finished, a
 * header block or a whole request, and only then feeds it more of the input. The header fields are
 * copied aside when the header ends, before the body is parsed, and move out with the finished
 * request. A failure sets a flag that no later call clears.
 */
#include "lib/http/http1_decoder.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <ostream>  // Boost.Beast 1.74 uses std::ostream without including it
#include <string_view>

#include "lib/base/ascii.h"

namespace http {
namespace bhttp = boost::beast::http;

// Defined here so that the header needs no Beast types; the destructor is defined below it because
// unique_ptr needs the complete type.
struct Http1Decoder::Parser {
  bhttp::request_parser<bhttp::string_body> p;
};

namespace {

Http1Event Error(int status, std::string text) {
  Http1Event ev;
  ev.kind = Http1Event::kError;
  ev.status = status;
  ev.text = std::move(text);
  return ev;
}

// An HTTP/1.0 request never counts, even with the field.
bool IsContinueExpected(const Headers& h, unsigned version) {
  auto v = h.Get("Expect");
  return version >= 11 && v && base::EqualFold(*v, "100-continue");
}

// Whether the request line ends in a well-formed version other than 1.x.
bool IsOtherVersion(std::string_view in) {
  std::string_view line = in.substr(0, in.find("\r\n"));
  if (line.size() < 9) return false;
  // For "GET / HTTP/2.0" these nine characters are " HTTP/2.0", so v[6] is the major digit '2' and
  // v[8] the minor digit '0'.
  std::string_view v = line.substr(line.size() - 9);
  return v.starts_with(" HTTP/") && std::isdigit(static_cast<unsigned char>(v[6])) && v[7] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[8])) && v[6] != '1';
}

}  // namespace

Http1Decoder::Http1Decoder(Http1Limits limits) : limits_(limits) {}
Http1Decoder::~Http1Decoder() = default;

bool Http1Decoder::in_request() const { return header_reported_; }

Http1Event Http1Decoder::Next(std::string& in) {
  // Later calls answer 400 even if the first error was 413, 431 or 505, and leave `in` alone.
  if (failed_) return Error(400, "400 Bad Request");
  try {
    for (;;) {
      if (!parser_) {
        parser_ = std::make_unique<Parser>();
        parser_->p.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
        parser_->p.body_limit(limits_.max_body_bytes);
        // Stop after the header so the fields are taken before any trailer.
        parser_->p.eager(false);
        header_reported_ = false;
        headers_ = Headers();
      }
      auto& p = parser_->p;
      if (p.is_header_done() && !header_reported_) {
        header_reported_ = true;
        const auto& msg = p.get();
        if (msg.version() != 10 && msg.version() != 11) {
          failed_ = true;
          return Error(505, "505 HTTP Version Not Supported");
        }
        for (const auto& f : msg)
          headers_.Add(std::string(f.name_string()), std::string(f.value()));
        // Lets one put run through several parts of the body, now that the fields are copied.
        p.eager(true);
        Http1Event ev;
        ev.kind = Http1Event::kHeaderDone;
        ev.body_follows = !p.is_done();
        ev.expect_continue = ev.body_follows && IsContinueExpected(headers_, msg.version());
        ev.request.method = std::string(msg.method_string());
        ev.request.path = std::string(msg.target());
        ev.request.proto_major = 1;
        ev.request.proto_minor = msg.version() == 10 ? 0 : 1;
        ev.request.headers = headers_;
        return ev;
      }
      if (p.is_done()) {
        auto msg = p.release();
        Http1Event ev;
        ev.kind = Http1Event::kRequest;
        ev.keep_alive = msg.keep_alive();
        ev.request.method = std::string(msg.method_string());
        ev.request.path = std::string(msg.target());
        ev.request.proto_major = 1;
        ev.request.proto_minor = msg.version() == 10 ? 0 : 1;
        ev.request.headers = std::move(headers_);
        ev.request.body = std::move(msg.body());
        // The next call builds a new parser; bytes of a pipelined request are still in `in`.
        parser_.reset();
        header_reported_ = false;
        return ev;
      }
      if (in.empty()) return Http1Event{};
      // Beast 1.74 asserts that a chunked body, once its last chunk began, is
      // fed at least 5 bytes at a time; what is left of such a body is never
      // shorter ("0\r\n\r\n"), so waiting for 5 bytes costs nothing.
      if (p.is_header_done() && p.chunked() && in.size() < 5) return Http1Event{};
      boost::beast::error_code ec;
      std::size_t n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.erase(0, n);
      if (ec == bhttp::error::need_more) {
        // Nothing was consumed, so only more bytes can help; otherwise the loop goes round to
        // report what those bytes completed.
        if (n == 0) return Http1Event{};
        continue;
      }
      if (ec) {
        failed_ = true;
        if (ec == bhttp::error::body_limit) return Error(413, "413 Request Entity Too Large");
        if (ec == bhttp::error::header_limit) {
          return Error(431, "431 Request Header Fields Too Large");
        }
        // HTTP/2.0 gives 505, while HTTP/1.2 or a malformed version gives 400.
        if (ec == bhttp::error::bad_version && IsOtherVersion(in)) {
          return Error(505, "505 HTTP Version Not Supported");
        }
        return Error(400, "400 Bad Request");
      }
    }
  } catch (const std::exception&) {
    // Allocation failures inside the parser.
    failed_ = true;
    return Error(400, "400 Bad Request");
  }
}

}  // namespace http
