// The daemon configuration store: the daemon's own settings (listen address,
// platform endpoint and token, storage settings), loaded from the WUKD_
// environment variables only.
//
//   LoadDaemonConfig();                                   // start-up, once
//   const auto& addr = DaemonConf().Bootstrap.address();  // afterwards
//
// LoadDaemonConfig runs once during start-up on the main thread, before any
// other thread exists; it logs a warning when the environment cannot be read
// and ends the process (fatal) when the values cannot be decoded. Afterwards
// the store is only read, from any thread, without locks. Sections stay
// absent (has_platform() false) unless a variable names them.
#pragma once

#include "veltora/wukd/v1alpha1/configs/bootstrap.pb.h"

namespace wukd::config {

struct DaemonGlobalConfig {
  veltora::wukd::v1alpha1::configs::Bootstrap Bootstrap;
};

// The process-wide daemon configuration.
DaemonGlobalConfig& DaemonConf();

// Replaces the store with the configuration decoded from the process's
// WUKD_ variables.
void LoadDaemonConfig();

}  // namespace wukd::config
