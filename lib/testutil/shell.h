// Test helper: a command run through /bin/sh with its standard output
// captured, for the independent tools tests compare against (openssl, curl,
// boto3 scripts).
//
//   auto r = testutil::RunShell("openssl dgst -sha256 -r " + testutil::ShellQuote(path));
//   ASSERT_EQ(r.status, 0) << r.output;
//
// Blocks until the command ends. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace testutil {

struct ShellResult {
  int status = -1;     // as pclose gives it: 0 when the command exited with 0
  std::string output;  // everything the command wrote to standard output
};

ShellResult RunShell(const std::string& command);

// s as one shell word, in single quotes.
std::string ShellQuote(std::string_view s);

}  // namespace testutil
