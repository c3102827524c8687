#include "lib/http/http1_response.h"

#include <boost/beast/http/status.hpp>
#include <ostream>  // Boost.Beast 1.74 uses std::ostream without including it

#include "lib/base/ascii.h"

namespace http {
namespace {

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

std::string_view ReasonPhrase(int status) {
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
  int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  std::string out;
  out.reserve(128 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\n";
  for (const Header& h : response.headers.list()) {
    if (!IsToken(h.name) || base::EqualFold(h.name, "Content-Length") ||
        base::EqualFold(h.name, "Transfer-Encoding") || base::EqualFold(h.name, "Connection")) {
      continue;
    }
    out += h.name;
    out += ": ";
    for (char c : h.value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  bool body = BodyAllowed(status);
  if (body) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (body && !head) out += response.body;
  return out;
}

}  // namespace http
