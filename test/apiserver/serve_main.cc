// A test server: the daemon's API server (its full handler stack, run loop
// and local-only rules) configured from the WUKD_ environment, logging to
// standard output.
// It runs without the rest of the daemon's start-up, so it touches no home
// directory: no log file, no store, no user configuration.
//
//   WUKD_ADDRESS=tcp://127.0.0.1:PORT apiserver_serve
//
// Ends with status 0 after SIGINT or SIGTERM and a clean shutdown, 1 after an
// error (printed on standard output, as the daemon does).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "internal/apiserver/server.h"
#include "internal/config/wukd/config.h"
#include "internal/config/wukd/settings.h"
#include "lib/log/log.h"
#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  logging::StandardLogger().SetOutput(logging::StdoutWriter());
  logging::StandardLogger().SetFormatter(std::make_unique<logging::TextFormatter>());
  logging::StandardLogger().SetLevel(logging::Level::kInfo);
  wukd::config::LoadDaemonConfig();
  wukd::config::DaemonSettingsRecord settings = wukd::config::LoadDaemonSettings();

  // No store: upload states are kept in memory.
  wukd::apiserver::APIServer server(settings, std::make_shared<wukd::storage::DB>(),
                                    std::make_shared<wukd::manager::UploadProgress>());
  auto st = server.Run(base::Context::Background());
  if (!st) std::cout << st.error().text() << "\n";
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(st ? 0 : 1);
}
