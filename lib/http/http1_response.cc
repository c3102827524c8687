/*
 * Writes responses as HTTP/1.1 bytes, either whole with a Content-Length or as the head of a
 * stream whose body follows later. Both serializers start with the same status line and handler
 * fields, then add the framing fields themselves, so the framing agrees with the body they append.
 */
#include "lib/http/http1_response.h"

#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ostream>  // Boost.Beast 1.74 uses std::ostream without including it

#include "lib/base/ascii.h"

namespace http {
namespace {

// A status outside 100 to 999, such as 0 or 1000, is sent as 500, so the status line has three
// digits.
int StatusOf(const Response& response) {
  return response.status >= 100 && response.status <= 999 ? response.status : 500;
}

// The status line and the handler's header fields, without the final blank
// line.
void AppendHead(const Response& response, std::string& out) {
  int status = StatusOf(response);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
  for (const Header& h : response.headers.list()) {
    // The serializers decide framing and connection reuse; a handler's Content-Length could
    // contradict the one they write.
    if (!IsToken(h.name) || base::EqualFold(h.name, "Content-Length") ||
        base::EqualFold(h.name, "Transfer-Encoding") || base::EqualFold(h.name, "Connection")) {
      continue;
    }
    out += h.name;
    out += ": ";
    for (char c : h.value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
}

}  // namespace

bool Http1BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string_view ReasonPhrase(int status) {
  // Rules out negative values before the cast to unsigned.
  if (status < 100 || status > 999) return "";
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return "";
  auto r = boost::beast::http::obsolete_reason(s);
  return std::string_view(r.data(), r.size());
}

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string SerializeHttp1Response(const Response& response, bool close, bool head) {
  std::string out;
  out.reserve(128 + response.body.size());
  AppendHead(response, out);
  bool body = Http1BodyAllowed(StatusOf(response));
  if (body) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // For HEAD, a 5-byte body is announced as Content-Length: 5 but not sent.
  if (body && !head) out += response.body;
  return out;
}

std::string SerializeHttp1StreamHead(const Response& response, bool close, bool head,
                                     bool chunked) {
  std::string out;
  out.reserve(128 + response.body.size());
  AppendHead(response, out);
  bool body = Http1BodyAllowed(StatusOf(response));
  if (body && chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // An empty first body adds no chunk here, since a zero-size chunk would end the stream.
  if (body && !head) out += chunked ? Http1Chunk(response.body) : response.body;
  return out;
}

std::string Http1Chunk(std::string_view data) {
  if (data.empty()) return {};
  // Room for 16 hex digits, CR LF and the final zero; 26 bytes of data give "1a\r\n".
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + data.size() + 2);
  out.append(size, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace http
