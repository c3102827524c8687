// Process entry of the wukd daemon.
#include <signal.h>

#include <cstdio>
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
  // The server and the upload tasks have stopped: undo the start-up.
  wukd::command::Teardown();
  std::cout.flush();
  std::fflush(nullptr);
  // The remaining process-wide objects (logger, configuration, progress
  // table) are function-local statics, destroyed at exit in the reverse
  // order of their making.
  return st ? 0 : 1;
}
