#include "internal/config/wuk/config.h"

#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/config/proto_parser.h"
#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/base/path.h"
#include "lib/base/user.h"
#include "lib/conf/decode.h"
#include "lib/conf/env.h"
#include "lib/conf/file.h"
#include "lib/conf/loader.h"
#include "lib/log/log.h"

namespace wukd::config {
namespace {

using veltora::wuk::v1alpha1::configs::Bootstrap;

constexpr char kEnvPrefix[] = "WUK_";
constexpr char kConfigRelPath[] = ".wuk/config.yaml";
// The most of the file that is read: a configuration holds a few lines.
constexpr size_t kMaxConfigBytes = 1 << 20;

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error(base::PathErrorText(op, path, err));
}

base::Result<std::string> toYAML(const Bootstrap& bootstrap) {
  std::string json;
  auto status = google::protobuf::util::MessageToJsonString(bootstrap, &json);
  if (!status.ok()) {
    return base::Fail(base::Error(status.ToString()).Wrap("marshal proto to json"));
  }
  auto yaml = JSONToYAML(json);
  if (!yaml) return base::Fail(yaml.error().Wrap("convert json to yaml"));
  return yaml;
}

// mkdir -p: creates dir and its missing parents.
base::Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", dir, err));
  }
  return {};
}

// Writes data to a file it creates: nothing already at path, not even a
// dangling symbolic link, is followed or truncated.
base::Status createFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    base::Error e = SysError("open", path, err);
    if (err == EEXIST) e = e.WithReason(std::string(kConfigFileExists));
    return base::Fail(std::move(e));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(SysError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::Fail(SysError("close", path, errno));
  return {};
}

// Only a path where nothing exists counts as missing: a file that exists but
// cannot be read, a symbolic link (also a dangling one), or a path whose
// state cannot be learned, is left alone.
bool fileMissing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The one-line text form of the record without its token.
std::string loggedText(const Bootstrap& bootstrap) {
  Bootstrap copy = bootstrap;
  if (copy.has_platform()) copy.mutable_platform()->clear_access_token();
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(copy, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Logs a file that could not be loaded: a warning when it is there but not
// usable (not a regular file, too large, not valid YAML), since the user
// would not otherwise learn why it is ignored; a debug line for the rest (no
// file yet is the normal first run).
void logUnloaded(const logging::Entry& log, const base::Error& err) {
  const std::string& why = err.reason();
  if (why == conf::kNotRegularFile || why == conf::kFileTooLarge || why == conf::kParseFailed) {
    log.Warnf("unable to load config file: %v", err);
  } else {
    log.Debugf("unable to load config file: %v", err);
  }
}

}  // namespace

std::function<void()> beforeDefaultConfigFile;

UserGlobalConfig& UserConf() {
  // Destroyed at exit, once main has joined the threads that read it.
  static UserGlobalConfig globalConf;
  return globalConf;
}

base::Result<std::string> getConfigAbsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Fail(base::Error("$HOME is not defined").Wrap("Lookup user home dir"));
  }
  return base::JoinPath(home, kConfigRelPath);
}

base::Status UserGlobalConfig::Persist(
    const veltora::wuk::v1alpha1::configs::Bootstrap& bootstrap) {
  Bootstrap = bootstrap;
  auto yaml = toYAML(Bootstrap);
  if (!yaml) return std::unexpected(yaml.error());
  size_t slash = absPath.find_last_of('/');
  if (slash != std::string::npos) {
    std::string dir = slash == 0 ? "/" : absPath.substr(0, slash);
    if (auto st = mkdirAll(dir, 0700); !st) return st;
  }
  return createFile(absPath, *yaml, 0600);
}

void LoadUserConfig() {
  UserGlobalConfig& store = UserConf();
  store = UserGlobalConfig{};
  conf::Loader loader(".");

  auto path = getConfigAbsPath();
  if (!path) logging::Fatalf("%v", path.error());
  store.absPath = *path;
  const auto log = logging::WithField("path", store.absPath);

  if (auto st = loader.Load(conf::FileSource(store.absPath, PROTO, kMaxConfigBytes)); !st) {
    logUnloaded(log, st.error());
    if (fileMissing(store.absPath)) {
      if (beforeDefaultConfigFile) beforeDefaultConfigFile();
      if (auto created = store.Persist(Bootstrap()); !created) {
        if (created.error().reason() != kConfigFileExists) {
          log.Fatalf("unable to create default empty config file: %v", created.error());
        }
        // Written meanwhile (the user's tool logging in): read that one.
        if (auto again = loader.Load(conf::FileSource(store.absPath, PROTO, kMaxConfigBytes));
            !again) {
          logUnloaded(log, again.error());
        }
      }
    }
  }

  if (auto st = loader.Load(conf::EnvSource(conf::ProcessEnviron(), kEnvPrefix)); !st) {
    log.Fatalf("unable to load WUK_ prefix env: %v", st.error());
  }

  if (auto st = conf::Decode(loader.All(), store.Bootstrap); !st) {
    log.WithField("config", conf::DescribeValue(loader.Get(".")))
        .Fatalf("unable to unmarshal config: %v", st.error());
  }

  log.Log(logging::Level::kInfo, loggedText(store.Bootstrap));
}

}  // namespace wukd::config
