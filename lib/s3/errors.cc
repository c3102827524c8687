/*
 * Maps a failed S3 answer to an error with a code and a readable text, and tells which answers are
 * worth sending again. What the XML body says comes first; the status only fills gaps.
 * RetryableAnswer stands apart and works from the plain status and code, so it needs no error
 * object.
 */
#include "lib/s3/errors.h"

#include <string>

#include "lib/base/format.h"
#include "lib/s3/xml.h"

namespace s3 {
namespace {

std::string CodeForStatus(long status) {
  switch (status) {
    case 301:
      return "PermanentRedirect";
    case 307:
      return "TemporaryRedirect";
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 411:
      return "MissingContentLength";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "InvalidRange";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 501:
      return "NotImplemented";
    case 503:
      return "ServiceUnavailable";
    // The empty string tells the caller that the status has no name.
    default:
      return "";
  }
}

}  // namespace

base::Error ErrorFromResponse(long status, std::string_view body) {
  // value_or makes a missing element and an empty one alike from here on.
  std::string code = XmlValue(body, "Error/Code").value_or("");
  std::string message = XmlValue(body, "Error/Message").value_or("");
  // Must run before the text is chosen: an empty body with 404 then reads "NotFound (HTTP 404)".
  if (code.empty()) code = CodeForStatus(status);
  std::string text;
  if (!message.empty()) {
    text = message;
  } else if (!code.empty()) {
    text = base::Sprintf("%s (HTTP %d)", code, status);
  } else {
    text = base::Sprintf("unexpected answer (HTTP %d)", status);
  }
  return base::Error(std::move(text)).WithReason(std::move(code));
}

bool RetryableAnswer(long status, std::string_view code) {
  // These statuses retry whatever the code says; for others, such as 400, the code decides.
  if (status >= 500 || status == 429) return true;
  static constexpr std::string_view kCodes[] = {
      "RequestError",         "RequestTimeout",   "Throttling", "ThrottlingException",
      "RequestLimitExceeded", "RequestThrottled", "SlowDown",   "InternalError",
      "ServiceUnavailable",   "TooManyRequests",
  };
  for (auto c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace s3
