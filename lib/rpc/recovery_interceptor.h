// Fault recovery: a C++ exception escaping a handler becomes an error status
// made by the recovery handler, so one faulty call never takes the server
// down and the next call is served as usual.
//
//   rpc::RecoveryHandler h = [](const rpc::Panic& p) {
//     return base::Error::Status(base::Code::kUnknown, "panic: " + p.value);
//   };
//   rpc::ServerOptions opts{.unary_interceptors = {logging, rpc::UnaryRecoveryInterceptor(h)}};
//
// The interceptors may run on any number of call threads at once.
#pragma once

#include <functional>
#include <string>

#include "lib/base/error.h"
#include "lib/rpc/call.h"

namespace rpc {

// What was caught.
struct Panic {
  std::string value;  // what() of a std::exception; "<nil>" for anything else
  std::string stack;  // the stack of the faulting call thread, one frame a line
};

using RecoveryHandler = std::function<base::Error(const Panic&)>;

UnaryServerInterceptor UnaryRecoveryInterceptor(RecoveryHandler handler);
StreamServerInterceptor StreamRecoveryInterceptor(RecoveryHandler handler);

// The calling thread's stack, one frame a line ("module(function+0x1f) [0x...]"),
// with C++ names demangled.
std::string StackTrace();

}  // namespace rpc
