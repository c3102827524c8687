#include "lib/s3/trace.h"

#include "lib/base/ascii.h"

namespace s3 {
namespace {

constexpr std::string_view kRedacted = "**REDACTED**";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Replaces the run after every `marker` whose characters satisfy `keep`.
template <class Pred>
std::string ReplaceRuns(std::string_view value, std::string_view marker, Pred in_run) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t at = value.find(marker, i);
    if (at == std::string_view::npos) {
      out.append(value.substr(i));
      return out;
    }
    at += marker.size();
    out.append(value.substr(i, at - i));
    size_t end = at;
    while (end < value.size() && in_run(value[end])) ++end;
    out.append(kRedacted);
    i = end;
  }
}

std::string RedactAuthorization(std::string_view value) {
  size_t lead = value.find_first_not_of(" \t");
  std::string_view v = lead == std::string_view::npos ? "" : value.substr(lead);
  if (!v.starts_with("AWS4-HMAC-SHA256")) return " AWS **REDACTED**:**REDACTED**";
  // The access key id runs up to the scope's "/"; anything but "/", "," and
  // blanks counts, so no id escapes the redaction whatever its alphabet.
  std::string out =
      ReplaceRuns(value, "Credential=", [](char c) { return c != '/' && c != ',' && c != ' '; });
  return ReplaceRuns(out, "Signature=", IsHex);
}

}  // namespace

std::string RedactRequestHead(std::string_view head) {
  std::string out;
  size_t i = 0;
  while (i < head.size()) {
    size_t eol = head.find('\n', i);
    size_t next = eol == std::string_view::npos ? head.size() : eol + 1;
    std::string_view line = head.substr(i, next - i);
    std::string_view ending;
    if (line.ends_with("\r\n"))
      ending = "\r\n";
    else if (line.ends_with("\n"))
      ending = "\n";
    std::string_view content = line.substr(0, line.size() - ending.size());
    size_t colon = content.find(':');
    if (colon != std::string_view::npos && base::HasPrefixFold(content, "authorization:") &&
        colon == 13) {
      out.append(content.substr(0, colon + 1));
      out.append(RedactAuthorization(content.substr(colon + 1)));
    } else if (colon != std::string_view::npos && colon == 20 &&
               base::HasPrefixFold(content, "x-amz-security-token:")) {
      out.append(content.substr(0, colon + 1));
      out.append(" ");
      out.append(kRedacted);
    } else {
      out.append(content);
    }
    out.append(ending);
    i = next;
  }
  return out;
}

std::string FormatTrace(std::string_view request_head, std::string_view response_head, long status,
                        std::string_view body) {
  std::string response(response_head);
  if (status != 200 && status != 204 && status != 206) response.append(body);
  if (response.ends_with("\r\n")) response.resize(response.size() - 2);
  std::string out = "---------START-HTTP---------\n";
  out += RedactRequestHead(request_head);
  out += response;
  out += "---------END-HTTP---------\n";
  return out;
}

}  // namespace s3
