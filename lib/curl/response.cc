/*
 * Builds a Response from header lines fed in the order they arrive. A line that begins with
 * "HTTP/" empties the value and sets status and reason; any other line joins the raw head and,
 * when it has a colon and a name, becomes a field. The parsing state sits in the caller's
 * Response, so one value must take all the lines of a head.
 */
#include "lib/curl/response.h"

#include <charconv>

namespace curl {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void ReadHeaderLine(std::string_view line, Response& r) {
  if (line.starts_with("HTTP/")) {
    r = Response{};
    r.head.append(line);
    // "HTTP/1.1 404 Not Found", "HTTP/2 404"
    std::string_view rest = trim(line);
    // For "HTTP/1.1 404 Not Found" rest becomes "404 Not Found", and its first space, at 3, splits
    // the code from the reason. "HTTP/2 404" has no second space, so npos makes the whole rest the
    // code.
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    long status = 0;
    auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // from_chars stops at the first non-digit: "2x0" parses as 2 but leaves ptr short of the end,
    // so the status is 0.
    r.status = ec == std::errc() && ptr == code.data() + code.size() ? status : 0;
    r.reason = sp == std::string_view::npos ? "" : std::string(trim(rest.substr(sp + 1)));
    if (r.reason.empty()) r.reason = StandardReason(r.status);
    return;
  }
  r.head.append(line);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = trim(line.substr(0, colon));
  if (name.empty()) return;
  // Only the first colon splits the line, so a value such as "a:b" keeps its own.
  r.headers.Add(std::string(name), std::string(trim(line.substr(colon + 1))));
}

std::string_view StandardReason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace curl
