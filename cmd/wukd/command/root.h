// The daemon's root command "wukd": no options but the help flag, positional
// words accepted and ignored; its run step serves the API until the server
// stops, and a server failure is fatal.
//
// Built and executed by main on the main thread, after Startup.
#pragma once

#include "lib/cli/command.h"

namespace wukd::command {

cli::Command NewCommand();

}  // namespace wukd::command
