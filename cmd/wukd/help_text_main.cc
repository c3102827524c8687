// Prints what `wukd --help` prints, from the same command, without the
// daemon's start-up: the build makes the manual page wukd(1) from it, and
// running wukd itself would write the log, the user configuration and the
// store into the builder's home. Arguments are ignored.
#include <iostream>

#include "cmd/wukd/command/root.h"
#include "lib/base/context.h"

int main() {
  // --help never runs the command: a state start-up did not make is enough.
  const wukd::command::DaemonState state;
  auto st = wukd::command::NewCommand(state).Execute(base::Context::Background(), {"--help"},
                                                     std::cout, std::cerr);
  return st ? 0 : 1;
}
