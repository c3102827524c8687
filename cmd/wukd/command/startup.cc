#include "cmd/wukd/command/startup.h"

#include "lib/log/log.h"
#include "pkg/storage/leveldb.h"
#include "pkg/util/uri.h"
#include "x/name/record.h"

namespace wukd::command {

void Startup() {
  // 1. The process-wide logger with its defaults; its start instant is now.
  logging::StandardLogger();
  // 2. Daemon configuration from the WUKD_ environment.
  // TODO(spine): wukd::config::LoadDaemonConfig(); once internal/config/wukd lands.
  // 3. Log file, output, level, formatter, banner.
  // TODO(spine): wukd::config::SetupLog(); once internal/config/wukd/log lands.
  // 4. User configuration from its file and the WUK_ environment.
  // TODO(spine): wukd::config::LoadUserConfig(); once internal/config/wuk lands.
  // 5. Resource-name and storage URI patterns.
  wukd::name::recordNameRe();
  wukd::util::uriRe();
  // 6. Upload-state store; a failure is logged and leaves it unopened.
  wukd::storage::OpenDB();
  // 7. Upload progress queue and table.
  // TODO(spine): wukd::manager::InitUploadProgress(); once pkg/manager lands.
  // 8. Listen-name pattern.
  // TODO(spine): wukd::apiserver::tcpNameRe(); once internal/apiserver lands.
}

}  // namespace wukd::command
