// The user configuration store: the configuration of the user's command-line
// tool, read so that the daemon can borrow the user's platform access token.
// It is loaded from $HOME/.wuk/config.yaml and overlaid with the WUK_
// environment variables; when no file exists an empty default one is written.
//
//   LoadUserConfig();                                               // start-up
//   const auto& token = UserConf().Bootstrap.platform().access_token();
//
// LoadUserConfig runs once during start-up on the main thread, after logging
// is set up and before any other thread exists; it logs its own messages and
// ends the process (fatal) when the configuration cannot be had. Afterwards
// the store is only read, from any thread, without locks. A file that exists
// but cannot be read or parsed is left untouched and loading goes on without
// it.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "veltora/wuk/v1alpha1/configs/bootstrap.pb.h"

namespace wukd::config {

struct UserGlobalConfig {
  veltora::wuk::v1alpha1::configs::Bootstrap Bootstrap;
  // Path of the configuration file.
  std::string absPath;

  // Stores bootstrap as the store's record and writes it to absPath as YAML,
  // creating missing directories (mode 0777 before the umask) and the file
  // (0666 before the umask), truncating an existing one.
  base::Status Persist(const veltora::wuk::v1alpha1::configs::Bootstrap& bootstrap);
};

// The process-wide user configuration.
UserGlobalConfig& UserConf();

// Replaces the store with the configuration from the file and the process's
// WUK_ variables (the latter win).
void LoadUserConfig();

// $HOME joined with ".wuk/config.yaml", cleaned. Fails with
// "Lookup user home dir: $HOME is not defined" when HOME is unset or empty.
base::Result<std::string> getConfigAbsPath();

}  // namespace wukd::config
