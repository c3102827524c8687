/*
 * Turns an exception from further down the chain into an ordinary error. Both interceptors run
 * `next` inside Guard, which passes the exception's text and a stack trace to the RecoveryHandler
 * and returns the error it makes. Interceptors further out then see a normal failed call.
 */
#include "lib/rpc/recovery_interceptor.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace rpc {
namespace {

// "module(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string Demangled(std::string_view frame) {
  size_t open = frame.find('(');
  // Searches from the parenthesis on, so the plus signs in a module name like libstdc++.so.6 don't
  // count.
  size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  // A frame without a symbol, as in "srv(+0x1f)", is kept as it is.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // Plain C names such as main don't demangle and keep their raw form.
  if (status != 0 || !name) return std::string(frame);
  return std::string(frame.substr(0, open + 1)) + name.get() + std::string(frame.substr(plus));
}

// An exception thrown by `handler` itself isn't caught here and travels on.
template <class Result, class Call>
Result Guard(const RecoveryHandler& handler, Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    // The trace is taken after unwinding, so it shows the path down to Guard, not the throwing
    // frames.
    return std::unexpected(handler(Panic{e.what(), StackTrace()}));
  } catch (...) {
    return std::unexpected(handler(Panic{"<nil>", StackTrace()}));
  }
}

}  // namespace

std::string StackTrace() {
  void* frames[128];
  int n = backtrace(frames, 128);
  // The strings live in the same block as the array, so a single free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += Demangled(symbols.get()[i]);
    } else {
      // Without symbols the bare addresses still go out, one per line.
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  return out;
}

UnaryServerInterceptor UnaryRecoveryInterceptor(RecoveryHandler handler) {
  return [handler = std::move(handler)](CallContext& call, const google::protobuf::Message& req,
                                        const UnaryServerInfo&, const UnaryHandler& next) {
    return Guard<base::Result<MessagePtr>>(handler, [&] { return next(call, req); });
  };
}

StreamServerInterceptor StreamRecoveryInterceptor(RecoveryHandler handler) {
  return [handler = std::move(handler)](CallContext& call, const google::protobuf::Message& req,
                                        ServerStream& out, const StreamServerInfo&,
                                        const StreamHandler& next) {
    return Guard<base::Status>(handler, [&] { return next(call, req, out); });
  };
}

}  // namespace rpc
