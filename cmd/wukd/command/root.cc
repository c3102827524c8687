#include "cmd/wukd/command/root.h"

#include <signal.h>

#include "lib/log/log.h"

namespace wukd::command {

cli::Command NewCommand() {
  cli::Command cmd("wukd");
  cmd.SetRun([](const base::Context::Ptr& ctx, const std::vector<std::string>&) -> base::Status {
    // TODO(spine): replace with the API server once internal/apiserver lands:
    //   if (auto st = wukd::apiserver::APIServer().Run(ctx); !st)
    //     logging::Fatalf("API server run failed: %v", st.error());
    (void)ctx;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    return {};
  });
  return cmd;
}

}  // namespace wukd::command
