#include "cmd/wukd/command/root.h"

#include "internal/apiserver/server.h"
#include "lib/log/log.h"

namespace wukd::command {

namespace {

constexpr std::string_view kSignals =
    "\n"
    "Signals:\n"
    "  SIGINT, SIGTERM, SIGHUP     stop: the API closes, running uploads are cut\n"
    "                              off and continue at the next start\n"
    "  SIGUSR1, SIGUSR2, SIGQUIT   ignored\n";

}  // namespace

cli::Command NewCommand() {
  cli::Command cmd("wukd");
  cmd.SetRun([](const base::Context::Ptr& ctx, const std::vector<std::string>&) -> base::Status {
    if (auto st = wukd::apiserver::APIServer().Run(ctx); !st) {
      logging::Fatalf("API server run failed: %v", st.error());
    }
    return {};
  });
  // The generated usage, then what signals do.
  cmd.SetUsage(cmd.UsageString() + std::string(kSignals));
  return cmd;
}

}  // namespace wukd::command
