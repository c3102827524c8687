#include "cmd/wukd/command/startup.h"

#include "internal/apiserver/net.h"
#include "internal/config/wuk/config.h"
#include "internal/config/wukd/config.h"
#include "internal/config/wukd/log.h"
#include "internal/config/wukd/settings.h"
#include "lib/base/fd_limit.h"
#include "lib/log/log.h"
#include "pkg/manager/progress.h"
#include "pkg/storage/leveldb.h"
#include "pkg/util/uri.h"
#include "x/name/record.h"

namespace wukd::command {

DaemonState Startup() {
  DaemonState state;
  // 1. The process-wide logger with its defaults; its start instant is now.
  logging::StandardLogger();
  // 2. Daemon configuration from the WUKD_ environment.
  wukd::config::LoadDaemonConfig();
  //    and the settings beside it (allowed host names, upload rate limit,
  //    cap on uploads, record retention); a bad value is fatal.
  state.settings = wukd::config::LoadDaemonSettings();
  // 3. Log file, output, level, formatter, banner.
  wukd::config::SetupLog();
  //    and the descriptor limit, raised before any listener exists so that
  //    the server's connection cap, not the soft limit, bounds connections.
  if (auto limit = base::RaiseOpenFileLimit(); !limit) {
    logging::Warnf("Raise open file limit failed: %v", limit.error());
  }
  // 4. User configuration from its file and the WUK_ environment.
  wukd::config::LoadUserConfig();
  // 5. Resource-name and storage URI patterns.
  wukd::name::recordNameRe();
  wukd::util::uriRe();
  // 6. Upload-state store; a failure is logged and leaves it unopened.
  state.store = std::make_shared<wukd::storage::DB>();
  state.store->OpenAt(wukd::storage::getDBRelativePath());
  // 7. Upload progress queue and table.
  state.progress = std::make_shared<wukd::manager::UploadProgress>();
  // 8. Listen-name pattern.
  wukd::apiserver::tcpNameRe();
  return state;
}

// In the reverse order of the making; the settings need no undoing.
void Teardown(DaemonState& state) {
  state.progress.reset();
  if (state.store) state.store->Close();
  state.store.reset();
}

}  // namespace wukd::command
