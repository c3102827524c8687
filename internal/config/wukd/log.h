// Logging set-up of the daemon, run once at start-up on the main thread
// before anything else logs from another thread.
//
// SetupLog switches the process-wide logger to standard output plus the
// rotating file <home>/.wuk/logs/wuk.log (home from the user database; a
// missing .wuk is made 0700, since the user's tool keeps its token there),
// sets the threshold from WUK_DEBUG, installs the formatter with full
// timestamps and writes the start banner. It never fails: without a home
// directory the path is relative to the working directory.
//
// The steps take the logger and their inputs as parameters so that tests can
// run them on a private logger with a private home.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/log/log.h"

namespace wukd::config {

void SetupLog();

// SetupLog's steps on the given logger, with the home directory lookup's
// result and WUK_DEBUG's value (nullptr: unset) passed in. Returns the
// rotating writer.
std::shared_ptr<logging::Writer> SetupLog(logging::Logger& logger,
                                          const base::Result<std::string>& home,
                                          const char* wuk_debug);

// The log file path under home; when home is an error, logs
// "Get current user failed: %v" and uses "." instead.
std::string getLogRelativePath(logging::Logger& logger, const base::Result<std::string>& home);

// Logs "Log file path: %s" on the current output, then switches the output
// to standard output followed by the rotating writer. Returns the rotating
// writer (for tests).
std::shared_ptr<logging::Writer> setupLogOutput(logging::Logger& logger,
                                                const base::Result<std::string>& home);

// WUK_DEBUG's text read as a boolean the way Go's strconv.ParseBool reads it;
// nullopt when it is none of 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view text);

// Debug when the value (nullptr: unset) reads as true, with the line
// "Enable wukd debug mode"; info otherwise.
void setupLogLevel(logging::Logger& logger, const char* wuk_debug);

void setupLogFormatter(logging::Logger& logger);

// The banner fields' values.
std::string runtimeVersion();
int numCPU();
std::string_view targetArch();
std::string_view targetOS();

// Logs "Wuk Initializing" with "Runtime Version", "Number of CPUs", "Arch"
// and "OS".
void logBanner(logging::Logger& logger);

}  // namespace wukd::config
