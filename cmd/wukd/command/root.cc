#include "cmd/wukd/command/root.h"

#include "cmd/wukd/command/help.h"
#include "internal/apiserver/server.h"
#include "lib/log/log.h"

namespace wukd::command {

cli::Command NewCommand(const DaemonState& state) {
  cli::Command cmd("wukd");
  cmd.SetHelpFooter(std::string(HelpFooter()));
  cmd.SetRun(
      [&state](const base::Context::Ptr& ctx, const std::vector<std::string>&) -> base::Status {
        wukd::apiserver::APIServer server(state.settings, state.store, state.progress);
        if (auto st = server.Run(ctx); !st) {
          logging::Fatalf("API server run failed: %v", st.error());
        }
        return {};
      });
  return cmd;
}

}  // namespace wukd::command
