// Error values and results.
//
// An Error is a text, optionally an RPC status code (when the error is itself
// a call status), and a marker for the two context errors ("context canceled",
// "context deadline exceeded") that survives wrapping. Wrapping puts
// "context: " in front of the cause's text and drops the status code, so a
// wrapped status is no longer a status: callers that map errors to call
// statuses see only errors created as statuses.
//
//   base::Result<int> Parse(std::string_view s) {
//     if (s.empty()) return std::unexpected(base::Error("empty input"));
//     ...
//   }
//   auto r = Parse(x);
//   if (!r) return std::unexpected(r.error().Wrap("parse tcp name"));
//
// Errors are plain values: copyable, comparable by text, safe to pass between
// threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The gRPC status codes, numbered as on the wire.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Which of the two context errors an error is, followed through its wraps.
enum class ContextKind { kNone, kCanceled, kDeadlineExceeded };

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An RPC status: the code travels with the error until it is wrapped.
  static Error Status(Code code, std::string message);
  // The cancellation and deadline errors of a call or task scope.
  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"

  const std::string& text() const { return text_; }
  // Set only for errors made with Status (not for wrapped ones).
  std::optional<Code> code() const { return code_; }
  ContextKind context_kind() const { return context_; }
  // A short machine-readable reason a layer attaches for its callers (for
  // instance the S3 error code "NoSuchUpload"); empty when none. Kept by Wrap.
  const std::string& reason() const { return reason_; }
  Error WithReason(std::string reason) const {
    Error e = *this;
    e.reason_ = std::move(reason);
    return e;
  }

  // A new error whose text is "context: " + text(); the context kind and the
  // reason stay, the status code does not.
  Error Wrap(std::string_view context) const;
  // The same error (code, context kind, reason) told with another text.
  Error WithText(std::string text) const {
    Error e = *this;
    e.text_ = std::move(text);
    return e;
  }

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::optional<Code> code_;
  ContextKind context_ = ContextKind::kNone;
  std::string reason_;
};

// A value or the error that kept it from being made. [[nodiscard]]: a result
// that nobody looks at is a failure that nobody hears of.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Result of an operation that returns nothing on success.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The standard name of a status code ("OK", "InvalidArgument", ...); codes
// outside 0..16 read "Code(n)".
std::string CodeName(Code code);

}  // namespace base
