/*
 * Creates status and context errors, wraps them, and names status codes. The factories start from
 * a plain text error and set the one field that marks its kind.
 */
#include "lib/base/error.h"

#include <array>

namespace base {

Error Error::Status(Code code, std::string message) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

Error Error::Canceled() {
  Error e("context canceled");
  e.context_ = ContextKind::kCanceled;
  return e;
}

Error Error::DeadlineExceeded() {
  Error e("context deadline exceeded");
  e.context_ = ContextKind::kDeadlineExceeded;
  return e;
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + text_.size());
  text.append(context).append(": ").append(text_);
  // Starts from a fresh Error, so a field added to the class is lost in wrapping unless it is
  // copied here; WithText copies the whole object instead.
  Error e(std::move(text));
  e.context_ = context_;
  e.reason_ = reason_;
  return e;
}

std::string CodeName(Code code) {
  // Indexed by the code's number, so the order must follow the enum.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",           "Canceled",         "Unknown",
      "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition", "Aborted",      "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",
      "DataLoss",      "Unauthenticated"};
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

}  // namespace base
