// wukctl's command line: the command tree on lib/cli with wukctl's usage
// texts and wording, and one invocation run to its exit status.
//
//   upload FILE|FOLDER --record RECORD --to storage://BUCKET/KEY [--name FILENAME] [--sha256 HEX]
//   progress FILE | ls | watch [--interval SECONDS] | cancel FILE | config | version
//
// Every command takes --address ADDR (else $WUKD_ADDRESS, else
// tcp://127.0.0.1:8091), --json and -h/--help, before or after its name.
// Exit status 0 on success, 1 on any failure, 2 on a usage error (the text
// and the command's usage on standard error).
#pragma once

#include <string>
#include <vector>

#include "lib/cli/command.h"

namespace wukctl {

constexpr const char* kDefaultAddress = "tcp://127.0.0.1:8091";

// The tree with the run steps of commands.h.
cli::Command NewRootCommand();

// A parse error as wukctl words it ("unknown option --bogus", "option --to
// needs a value", "unknown command frobnicate").
std::string ParseErrorText(const cli::ParseError& e);

// Parses `args` (the words after the program name), runs the command and
// reports; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace wukctl
