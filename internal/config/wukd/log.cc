/*
 * Sends a logger's output to standard output plus a file under the home directory, then sets its
 * level and format and writes a start banner. SetupLog runs the steps in a fixed order: the path
 * line still goes to the old output, the debug line to the new output in the old format, and the
 * banner is the first line in the new format. The file appears only once a line is written after
 * the switch, which is why the check for open directories comes last.
 */
#include "internal/config/wukd/log.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/base/path.h"
#include "lib/base/user.h"
#include "lib/log/rotating_writer.h"
#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"

namespace wukd::config {
namespace {

constexpr std::string_view kLogRelativePath = ".wuk/logs/wuk.log";

// Notes the log's directory and the one above it (.wuk/logs) when other
// accounts may enter them: they were there before, and their mode is the
// owner's choice, so they are left as they are.
void noteOpenLogDirs(logging::Logger& logger, const std::string& path) {
  std::string dir = base::DirName(path);
  // For /home/u/.wuk/logs/wuk.log this visits /home/u/.wuk/logs, then /home/u/.wuk. The size check
  // stops the walk at "/" or ".".
  for (int i = 0; i < 2 && dir.size() > 1; ++i, dir = base::DirName(dir)) {
    struct stat st {};
    // 077 covers the group and other bits, so 0700 passes silently and 0755 is noted. A directory
    // that cannot be examined is skipped.
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
    char mode[16];
    // The mask drops the file type but keeps the set-id and sticky bits.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    logging::Entry(logger).Warnf("Log directory: %s is open to other accounts (mode %s)", dir,
                                 std::string(mode));
  }
}

}  // namespace

std::string getLogRelativePath(logging::Logger& logger, const base::Result<std::string>& home) {
  std::string dir = ".";
  if (home) {
    dir = *home;
  } else {
    logging::Entry(logger).Errorf("Get current user failed: %v", home.error());
  }
  return base::JoinPath(dir, kLogRelativePath);
}

std::shared_ptr<logging::Writer> setupLogOutput(logging::Logger& logger,
                                                const base::Result<std::string>& home) {
  std::string path = getLogRelativePath(logger, home);
  logging::Entry(logger).Infof("Log file path: %s", path);
  logging::RotatingWriterOptions options;
  options.filename = path;
  // .wuk also holds the user's tool's configuration with its access token.
  options.parent_dir_mode = 0700;
  auto file = std::make_shared<logging::RotatingWriter>(std::move(options));
  // The logger and the caller share ownership of the file writer, so it lives on if the caller
  // drops the result.
  logger.SetOutput(std::make_shared<logging::FanoutWriter>(
      std::vector<std::shared_ptr<logging::Writer>>{logging::StdoutWriter(), file}));
  return file;
}

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

void setupLogLevel(logging::Logger& logger, const char* wuk_debug) {
  // A string_view must not be built from a null pointer, so an unset variable is read as empty
  // text, which is no boolean spelling.
  std::optional<bool> debug = parseBool(wuk_debug ? wuk_debug : "");
  if (debug.value_or(false)) {
    // The level is set first, or the debug line after it could fall below the threshold.
    logger.SetLevel(logging::Level::kDebug);
    logging::Entry(logger).Debugf("Enable wukd debug mode");
  } else {
    logger.SetLevel(logging::Level::kInfo);
  }
}

void setupLogFormatter(logging::Logger& logger) {
  logger.SetFormatter(std::make_unique<logging::TextFormatter>(
      logging::TextFormatterOptions{.full_timestamp = true}));
}

std::string runtimeVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ too, so it has to be tested for first.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

int numCPU() {
  // The processors this process may run on, as the scheduler's mask says.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return count;
    // EINVAL means the kernel's mask is larger than the set, so the loop retries with twice the
    // size, up to 65536 processors. Another error will not go away with a larger set.
    if (rc != 0 && errno != EINVAL) break;
  }
  // The fallback counts the processors online, whatever this process's mask says, and gives at
  // least 1.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::string_view targetArch() {
#if defined(__x86_64__)
  // Chosen when compiling: a 32-bit build on a 64-bit machine reports the 32-bit name.
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string_view targetOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

void logBanner(logging::Logger& logger) {
  logging::Entry(logger)
      .WithFields({{"Runtime Version", runtimeVersion()},
                   {"Number of CPUs", numCPU()},
                   {"Arch", targetArch()},
                   {"OS", targetOS()}})
      .Infof("Wuk Initializing");
}

std::shared_ptr<logging::Writer> SetupLog(logging::Logger& logger,
                                          const base::Result<std::string>& home,
                                          const char* wuk_debug) {
  auto file = setupLogOutput(logger, home);
  // Runs after the output switch so that the debug line reaches the file too.
  setupLogLevel(logger, wuk_debug);
  setupLogFormatter(logger);
  logBanner(logger);
  // The banner opened the file, creating what was missing.
  noteOpenLogDirs(logger, base::JoinPath(home ? *home : ".", kLogRelativePath));
  return file;
}

void SetupLog() {
  SetupLog(logging::StandardLogger(), base::CurrentUserHome(), std::getenv("WUK_DEBUG"));
}

}  // namespace wukd::config
