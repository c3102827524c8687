// The daemon's preparation before its command line is looked at: logger,
// daemon configuration, logging set-up, user configuration, name patterns,
// upload-state store, upload progress state, listen-name pattern, in that
// order. Fatal failures end the process inside the step that meets them.
//
// Called once by main, on the main thread, before any other thread exists.
#pragma once

namespace wukd::command {

void Startup();

// The end of the process's run, once the command has returned (its server
// and upload tasks have stopped): closes the upload-state store. Called once
// by main, on the main thread.
void Teardown();

}  // namespace wukd::command
