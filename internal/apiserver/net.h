// The daemon's listen-name syntax, "tcp://HOST:PORT".
//
//   auto parsed = ParseTCPName("tcp://127.0.0.1:8091");  // {"127.0.0.1", "8091"}
//
// tcpNameRe is compiled on its first use (the start-up sequence calls it once
// on the main thread); afterwards both functions are safe from any thread.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace wukd::apiserver {

// "^tcp:\/\/(?P<addr>.*):(?P<port>.*)$", matched over bytes.
const re2::RE2& tcpNameRe();

// The host and port texts of `name`: the host is everything up to the last
// colon, the port everything after it; either may be empty. Fails with
// "parse tcp name: no match found for given string".
base::Result<std::pair<std::string, std::string>> ParseTCPName(std::string_view name);

}  // namespace wukd::apiserver
