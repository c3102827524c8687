// Process entry of the wukd daemon.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/wukd/command/root.h"
#include "cmd/wukd/command/startup.h"
#include "lib/base/context.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM stay blocked in every thread (threads inherit the
  // mask); the server's shutdown watcher takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  wukd::command::Startup();

  cli::Command cmd = wukd::command::NewCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = cmd.Execute(base::Context::Background(), args, std::cout, std::cerr);
  if (!st) std::cout << st.error().text() << "\n";
  std::cout.flush();
  std::fflush(nullptr);
  // Upload tasks may still be running and the process-wide objects (logger,
  // store, configuration) are never torn down: end without running static
  // destructors underneath those threads.
  std::_Exit(st ? 0 : 1);
}
