// The daemon's preparation before its command line is looked at: logger,
// daemon configuration, logging set-up, user configuration, name patterns,
// upload-state store, upload progress state, listen-name pattern, in that
// order. Fatal failures end the process inside the step that meets them.
//
// Called once by main, on the main thread, before any other thread exists.
//
//   DaemonState state = Startup();
//   ... NewCommand(state).Execute(...) ...
//   Teardown(state);
#pragma once

#include <memory>

#include "internal/config/wukd/settings.h"
#include "pkg/manager/progress.h"
#include "pkg/storage/leveldb.h"

namespace wukd::command {

// What start-up made for the rest of the run and hands to the command, in
// the order of its making; Teardown undoes it in the reverse order. Lives in
// main until Teardown.
struct DaemonState {
  // The settings beside the daemon configuration (step 2).
  config::DaemonSettingsRecord settings;
  // The upload-state store (step 6): unopened when it could not be opened,
  // its Warning() then saying why.
  std::shared_ptr<storage::DB> store;
  // The upload progress queue and table (step 7).
  std::shared_ptr<manager::UploadProgress> progress;
};

DaemonState Startup();

// The end of the process's run, once the command has returned (its server
// and upload tasks have stopped): lets go of the progress queue and table,
// then closes the upload-state store. Called once by main, on the main
// thread.
void Teardown(DaemonState& state);

}  // namespace wukd::command
