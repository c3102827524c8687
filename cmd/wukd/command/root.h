// The daemon's root command "wukd": no options but the help flag, positional
// words accepted and ignored; its run step serves the API until the server
// stops, and a server failure is fatal.
//
// Built and executed by main on the main thread, after Startup.
#pragma once

#include "cmd/wukd/command/startup.h"
#include "lib/cli/command.h"

namespace wukd::command {

// The command serves with what `state` holds; `state` outlives the command.
cli::Command NewCommand(const DaemonState& state);

}  // namespace wukd::command
