#include "cmd/wukd/command/root.h"

#include "cmd/wukd/command/help.h"
#include "internal/apiserver/server.h"
#include "lib/log/log.h"

namespace wukd::command {

cli::Command NewCommand() {
  cli::Command cmd("wukd");
  cmd.SetHelpFooter(std::string(HelpFooter()));
  cmd.SetRun([](const base::Context::Ptr& ctx, const std::vector<std::string>&) -> base::Status {
    if (auto st = wukd::apiserver::APIServer().Run(ctx); !st) {
      logging::Fatalf("API server run failed: %v", st.error());
    }
    return {};
  });
  return cmd;
}

}  // namespace wukd::command
