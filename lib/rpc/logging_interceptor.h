// Per-call logging: one line per call that reaches a registered method, at a
// level that follows the call's status code, with the call's service, method,
// start time, deadline, code and duration as fields.
//
//   rpc::ServerOptions opts{.unary_interceptors = {
//       rpc::UnaryLoggingInterceptor(logging::StandardLogger()), ...}};
//
// The line reads, for a successful call:
//   msg="finished unary call with code OK" grpc.code=OK grpc.method=GetVersion
//   grpc.service=pkg.VersionService grpc.start_time="2024-05-01T10:00:00+02:00"
//   grpc.time_ms=0.081 span.kind=server system=grpc
// A failing call adds "error". The call's entry (CallContext::logger) carries
// the fields known before the handler runs; fields a handler adds to it
// appear in the line as well. A server-streaming call gets the same line once
// it has ended, with "finished streaming call with code ..." as message.
//
// The interceptors may run on any number of call threads at once.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/error.h"
#include "lib/log/log.h"
#include "lib/rpc/call.h"

namespace rpc {

UnaryServerInterceptor UnaryLoggingInterceptor(logging::Logger& logger);
StreamServerInterceptor StreamLoggingInterceptor(logging::Logger& logger);

// The level of a call's line by its code: info for OK, Canceled,
// InvalidArgument, NotFound, AlreadyExists, Unauthenticated; warning for
// DeadlineExceeded, PermissionDenied, ResourceExhausted, FailedPrecondition,
// Aborted, OutOfRange, Unavailable; error for the rest and unknown codes.
logging::Level LevelForCode(base::Code code);

// The code a call's line reports: OK without error, the error's code when it
// was made as a status, Unknown for any other error.
base::Code LoggedCode(const base::Error* err);

}  // namespace rpc
