// Process entry of the wukd daemon.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/wukd/command/root.h"
#include "cmd/wukd/command/startup.h"
#include "lib/base/context.h"

namespace {

// A standard descriptor that was closed at start would be handed to the next
// file the daemon opens (the log file, the store, a client's socket), and log
// lines meant for standard output would land there. Park /dev/null on it.
void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardDescriptors();
  // A reader of standard output that goes away (wukd | head) must not end the
  // daemon: the write fails with EPIPE instead, and the log file goes on.
  ::signal(SIGPIPE, SIG_IGN);

  // SIGINT, SIGTERM and SIGHUP (the terminal of a foreground wukd closed)
  // stay blocked in every thread (threads inherit the mask); the server's
  // shutdown watcher takes them and stops in order. Signals that would end
  // the daemon at once, without that stop, mean nothing to it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int sig : {SIGUSR1, SIGUSR2, SIGQUIT}) ::signal(sig, SIG_IGN);

  wukd::command::DaemonState state = wukd::command::Startup();

  cli::Command cmd = wukd::command::NewCommand(state);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = cmd.Execute(base::Context::Background(), args, std::cout, std::cerr);
  if (!st) std::cout << st.error().text() << "\n";
  // The server and the upload tasks have stopped: undo the start-up.
  wukd::command::Teardown(state);
  std::cout.flush();
  std::fflush(nullptr);
  // The remaining process-wide objects (logger, configuration) are
  // function-local statics, destroyed at exit in the reverse order of their
  // making.
  return st ? 0 : 1;
}
