// The user configuration store: the configuration of the user's command-line
// tool, read so that the daemon can borrow the user's platform access token.
// It is loaded from $HOME/.wuk/config.yaml and overlaid with the WUK_
// environment variables; when no file exists an empty default one is written,
// readable by the user alone (it is where the user's tool keeps the access
// token). An existing file, also one that appears while the daemon starts, is
// never replaced and its mode never changed.
//
//   LoadUserConfig();                                               // start-up
//   const auto& token = UserConf().Bootstrap.platform().access_token();
//
// LoadUserConfig runs once during start-up on the main thread, after logging
// is set up and before any other thread exists; it logs its own messages and
// ends the process (fatal) when the configuration cannot be had. Afterwards
// the store is only read, from any thread, without locks. A file that exists
// but cannot be read or parsed is left untouched and loading goes on without
// it, as if it were empty. Only a regular file (or a link to one) of at most
// 1 MiB is read: a FIFO, a device or a larger file is refused with a warning
// that names the reason, and so is a file that is not valid YAML (with the
// parser's reason).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "veltora/wuk/v1alpha1/configs/bootstrap.pb.h"

namespace wukd::config {

struct UserGlobalConfig {
  veltora::wuk::v1alpha1::configs::Bootstrap Bootstrap;
  // Path of the configuration file.
  std::string absPath;

  // Stores bootstrap as the store's record and writes it to absPath as YAML
  // in a new file of mode 0600, creating missing directories with mode 0700
  // (both before the umask). Anything already at absPath, a symbolic link
  // included, is left as it is: the call then fails with "open PATH: file
  // exists" and the reason kConfigFileExists.
  base::Status Persist(const veltora::wuk::v1alpha1::configs::Bootstrap& bootstrap);
};

// The reason() of Persist's error when something is already at the path.
inline constexpr std::string_view kConfigFileExists = "ConfigFileExists";

// Test seam: when set, LoadUserConfig calls it after finding the file
// missing and before creating the default one, so that a test can write the
// file in between as the user's tool may. Set and cleared on the loading
// thread.
extern std::function<void()> beforeDefaultConfigFile;

// The process-wide user configuration.
UserGlobalConfig& UserConf();

// Replaces the store with the configuration from the file and the process's
// WUK_ variables (the latter win).
void LoadUserConfig();

// $HOME joined with ".wuk/config.yaml", cleaned. Fails with
// "Lookup user home dir: $HOME is not defined" when HOME is unset or empty.
base::Result<std::string> getConfigAbsPath();

}  // namespace wukd::config
