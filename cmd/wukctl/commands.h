// The run steps of wukctl's commands, given the parsed command line and the
// daemon's client. Each returns success, a usage error (made with
// UsageError: wukctl shows the command's usage and exits with 2) or a
// failure (wukctl prints "wukctl: <text>" and exits with 1). They write
// their output to standard output; called from wukctl's main thread.
#pragma once

#include <string>

#include "cmd/wukctl/daemon_client.h"
#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace wukctl {

base::Error UsageError(std::string text);
bool IsUsageError(const base::Error& e);

// upload FILE|FOLDER --record RECORD --to URI [--name FILENAME] [--sha256 HEX]
base::Status RunUpload(const cli::Parsed& p, const DaemonClient& daemon);
// progress FILE
base::Status RunProgress(const cli::Parsed& p, const DaemonClient& daemon);
// config
base::Status RunConfig(const cli::Parsed& p, const DaemonClient& daemon);
// version
base::Status RunVersion(const cli::Parsed& p, const DaemonClient& daemon);
// ls
base::Status RunList(const cli::Parsed& p, const DaemonClient& daemon);
// watch [--interval SECONDS]
base::Status RunWatch(const cli::Parsed& p, const DaemonClient& daemon);
// cancel FILE
base::Status RunCancel(const cli::Parsed& p, const DaemonClient& daemon);

}  // namespace wukctl
