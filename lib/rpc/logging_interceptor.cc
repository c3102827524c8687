/*
 * Times a call and logs its outcome when it ends. An entry with the fields known up front is
 * stored in the CallContext before the rest of the chain runs, then read back to build the final
 * line; the result itself passes through unchanged. An exception leaving `next` would skip the
 * line, so recovery belongs further in. The logger is held by reference and must outlive the
 * interceptors.
 */
#include "lib/rpc/logging_interceptor.h"

#include "lib/base/format.h"
#include "lib/log/text_formatter.h"

namespace rpc {
namespace {

using Clock = std::chrono::system_clock;

std::string Rfc3339Local(Clock::time_point t) {
  std::string out;
  logging::AppendRfc3339(out, t);
  return out;
}

// The call's entry with the fields known before the handler runs.
logging::Entry CallEntry(logging::Logger& logger, const std::string& full_method,
                         Clock::time_point start,
                         const std::optional<Clock::time_point>& deadline) {
  std::string_view path = full_method;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Splits at the last slash: "/pkg.VersionService/GetVersion" gives pkg.VersionService and
  // GetVersion. Without a slash the whole path is the service and the method stays empty.
  size_t slash = path.rfind('/');
  std::string_view service = slash == std::string_view::npos ? path : path.substr(0, slash);
  std::string_view method = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  logging::Entry entry = logging::Entry(logger).WithFields({
      {"system", "grpc"},
      {"span.kind", "server"},
      {"grpc.service", service},
      {"grpc.method", method},
      {"grpc.start_time", Rfc3339Local(start)},
  });
  if (deadline) entry = entry.WithField("grpc.request.deadline", Rfc3339Local(*deadline));
  return entry;
}

// A null `err` means success; the line then has no error field.
void Finish(const logging::Entry& entry, Clock::time_point start, const base::Error* err,
            std::string_view kind = "unary") {
  base::Code code = LoggedCode(err);
  // Whole microseconds, then milliseconds in single precision.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  // Converted before dividing, so 81 microseconds become 0.081 where integer division would give
  // 0.
  float ms = static_cast<float>(micros) / 1000.0f;
  std::string name = base::CodeName(code);
  logging::Entry line = entry.WithFields({{"grpc.code", name}, {"grpc.time_ms", ms}});
  if (err != nullptr) line = line.WithField("error", *err);
  line.Log(LevelForCode(code), base::Sprintf("finished %s call with code %s", kind, name));
}

}  // namespace

logging::Level LevelForCode(base::Code code) {
  using base::Code;
  switch (code) {
    case Code::kOk:
    case Code::kCanceled:
    case Code::kInvalidArgument:
    case Code::kNotFound:
    case Code::kAlreadyExists:
    case Code::kUnauthenticated:
      return logging::Level::kInfo;
    case Code::kDeadlineExceeded:
    case Code::kPermissionDenied:
    case Code::kResourceExhausted:
    case Code::kFailedPrecondition:
    case Code::kAborted:
    case Code::kOutOfRange:
    case Code::kUnavailable:
      return logging::Level::kWarning;
    // Takes Unknown, Unimplemented, Internal and DataLoss, plus numbers outside the enum that a
    // handler cast to Code.
    default:
      return logging::Level::kError;
  }
}

base::Code LoggedCode(const base::Error* err) {
  if (err == nullptr) return base::Code::kOk;
  // A wrapped or context error has no code here and counts as Unknown, even where the client is
  // answered with a more specific one.
  return err->code().value_or(base::Code::kUnknown);
}

UnaryServerInterceptor UnaryLoggingInterceptor(logging::Logger& logger) {
  return [&logger](CallContext& call, const google::protobuf::Message& req,
                   const UnaryServerInfo& info, const UnaryHandler& next) {
    Clock::time_point start = Clock::now();
    // Has to come before `next`, so that handlers find the entry and Finish can dereference it.
    call.set_logger(CallEntry(logger, info.full_method, start, call.deadline()));
    base::Result<MessagePtr> result = next(call, req);
    // Reads the entry from the call again, since a handler may have replaced it with an extended
    // one.
    Finish(*call.logger(), start, result ? nullptr : &result.error());
    return result;
  };
}

StreamServerInterceptor StreamLoggingInterceptor(logging::Logger& logger) {
  return [&logger](CallContext& call, const google::protobuf::Message& req, ServerStream& out,
                   const StreamServerInfo& info, const StreamHandler& next) {
    Clock::time_point start = Clock::now();
    call.set_logger(CallEntry(logger, info.full_method, start, call.deadline()));
    // Returns only when the handler is done, so the logged time covers the whole stream.
    base::Status st = next(call, req, out);
    Finish(*call.logger(), start, st ? nullptr : &st.error(), "streaming");
    return st;
  };
}

}  // namespace rpc
