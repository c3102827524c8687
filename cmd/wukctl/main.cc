// wukctl: the companion client of the wukd daemon.
//
//   wukctl upload FILE --record RECORD --to storage://BUCKET/KEY [--name FILENAME]
//   wukctl progress FILE
//   wukctl config [--json]
//   wukctl version
//
// The daemon's address comes from --address, else WUKD_ADDRESS, else
// tcp://127.0.0.1:8091. Exit status 0 on success, 1 on any failure, 2 on a
// usage error.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/wukctl/daemon_client.h"
#include "cmd/wukctl/digest.h"
#include "cmd/wukctl/progress_bar.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"
#include "version/version.h"

namespace {

using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

constexpr const char* kDefaultAddress = "tcp://127.0.0.1:8091";

constexpr const char* kUsage =
    "Usage: wukctl [--address tcp://HOST:PORT] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  upload FILE --record RECORD --to storage://BUCKET/KEY [--name FILENAME]\n"
    "                 upload FILE into the record's storage and follow it to the end\n"
    "  progress FILE  show the percentage and state of FILE's upload\n"
    "  config         show the daemon's configuration (YAML, or JSON with --json)\n"
    "  version        show wukctl's and the daemon's build version\n"
    "\n"
    "Options:\n"
    "  --address ADDR the daemon's address (default: $WUKD_ADDRESS, else tcp://127.0.0.1:8091)\n"
    "  -h, --help     show help; `wukctl COMMAND --help` shows a command's help\n";

constexpr const char* kUploadUsage =
    "Usage: wukctl upload FILE --record RECORD --to storage://BUCKET/KEY [--name FILENAME]\n"
    "\n"
    "Asks wukd to upload FILE into a record's object storage and follows the upload\n"
    "to its end with a progress bar (plain lines when standard output is not a\n"
    "terminal). wukctl computes the file's SHA-256 first; wukd checks it again\n"
    "before it starts.\n"
    "\n"
    "Options:\n"
    "  --record RECORD  the record: warehouses/W/projects/P/records/R\n"
    "  --to URI         where the object goes: storage://BUCKET/KEY\n"
    "  --name FILENAME  the file's name within the record (default: FILE's base name)\n"
    "  --sha256 HEX     use this digest instead of computing it\n"
    "  --address ADDR   the daemon's address (default: $WUKD_ADDRESS, else tcp://127.0.0.1:8091)\n"
    "\n"
    "Exit status: 0 when the upload reached ACTIVE; 1 when it FAILED or wukd refused it.\n";

constexpr const char* kProgressUsage =
    "Usage: wukctl progress FILE\n"
    "\n"
    "Shows the percentage and state of FILE's upload as wukd reports them, for\n"
    "example \"25.00% TRANSMITTING\". States: UPLOAD_STATE_UNSPECIFIED (never\n"
    "uploaded), PENDING, TRANSMITTING, FAILED, ACTIVE.\n"
    "\n"
    "Options:\n"
    "  --address ADDR   the daemon's address (default: $WUKD_ADDRESS, else tcp://127.0.0.1:8091)\n";

constexpr const char* kConfigUsage =
    "Usage: wukctl config [--json]\n"
    "\n"
    "Shows the daemon's configuration (from its WUKD_ environment) as YAML, or as\n"
    "JSON with --json. Credentials are never shown.\n"
    "\n"
    "Options:\n"
    "  --json           print JSON instead of YAML\n"
    "  --address ADDR   the daemon's address (default: $WUKD_ADDRESS, else tcp://127.0.0.1:8091)\n";

constexpr const char* kVersionUsage =
    "Usage: wukctl version\n"
    "\n"
    "Shows wukctl's build version, then the version of the daemon it reaches.\n"
    "\n"
    "Options:\n"
    "  --address ADDR   the daemon's address (default: $WUKD_ADDRESS, else tcp://127.0.0.1:8091)\n";

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // without the leading dashes
  bool help = false;
};

const char* UsageOf(const std::string& command) {
  if (command == "upload") return kUploadUsage;
  if (command == "progress") return kProgressUsage;
  if (command == "config") return kConfigUsage;
  if (command == "version") return kVersionUsage;
  return kUsage;
}

// Options take a value ("--record R" or "--record=R") except the switches.
bool ParseArgs(int argc, char** argv, Args& args, std::string& error) {
  static const std::vector<std::string> kSwitches = {"json"};
  static const std::vector<std::string> kValued = {"address", "record", "to", "name", "sha256"};
  bool only_positional = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!only_positional && a == "--") {
      only_positional = true;
      continue;
    }
    if (!only_positional && (a == "-h" || a == "--help")) {
      args.help = true;
      continue;
    }
    if (!only_positional && a.size() > 2 && a.rfind("--", 0) == 0) {
      std::string name = a.substr(2), value;
      bool has_value = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      if (std::find(kSwitches.begin(), kSwitches.end(), name) != kSwitches.end()) {
        if (has_value) {
          error = "option --" + name + " takes no value";
          return false;
        }
        args.options[name] = "true";
        continue;
      }
      if (std::find(kValued.begin(), kValued.end(), name) == kValued.end()) {
        error = "unknown option --" + name;
        return false;
      }
      if (!has_value) {
        if (i + 1 >= argc) {
          error = "option --" + name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      args.options[name] = value;
      continue;
    }
    if (!only_positional && a.size() > 1 && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    }
    if (args.command.empty()) {
      args.command = a;
    } else {
      args.positional.push_back(a);
    }
  }
  return true;
}

std::string Option(const Args& args, const std::string& name) {
  auto it = args.options.find(name);
  return it == args.options.end() ? "" : it->second;
}

std::string Address(const Args& args) {
  if (args.options.count("address")) return args.options.at("address");
  if (const char* env = std::getenv("WUKD_ADDRESS"); env && *env) return env;
  return kDefaultAddress;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "wukctl: %s\n", text.c_str());
  return 1;
}

int UsageError(const std::string& command, const std::string& text) {
  std::fprintf(stderr, "wukctl: %s\n\n%s", text.c_str(), UsageOf(command));
  return 2;
}

// The path as the daemon is to see it: absolute and without "." or ".."
// parts. Symbolic links stay as they are: the link's path names the upload.
std::string AbsolutePath(const std::string& file) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  return ec ? file : abs.lexically_normal().string();
}

int TerminalColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

bool IsTerminalState(State::UploadState s) { return s == State::ACTIVE || s == State::FAILED; }

int Upload(const Args& args, wukctl::DaemonClient& daemon) {
  if (args.positional.size() != 1) return UsageError("upload", "upload needs exactly one FILE");
  std::string record = Option(args, "record"), to = Option(args, "to");
  if (record.empty() || to.empty()) {
    return UsageError("upload", "upload needs --record RECORD and --to storage://BUCKET/KEY");
  }
  std::string path = AbsolutePath(args.positional[0]);
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return Fail("no such file: " + path);
  if (std::filesystem::is_directory(status)) return Fail(path + " is a directory, not a file");
  // Reading a named pipe or a device for the digest may block or never end.
  if (!std::filesystem::is_regular_file(status)) return Fail(path + " is not a regular file");
  std::string name = args.options.count("name") ? args.options.at("name")
                                                : std::filesystem::path(path).filename().string();
  bool terminal = ::isatty(STDOUT_FILENO) == 1;

  // Finds an absent daemon before a long read of the file.
  if (auto reachable = daemon.ProgressUploadFile("files/" + path); !reachable) {
    return Fail(reachable.error().text());
  }

  // The digest first: the daemon refuses a file whose content differs.
  std::string sha256 = Option(args, "sha256");
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) return Fail("cannot read the size of " + path + ": " + ec.message());
  if (sha256.empty()) {
    auto started = std::chrono::steady_clock::now();
    auto last_report = started;
    bool shown = false;
    auto digest = wukctl::Sha256File(path, [&](int64_t done, int64_t total) {
      auto now = std::chrono::steady_clock::now();
      // Only a read that takes a while earns a progress line.
      if (now - last_report < std::chrono::milliseconds(500) || total <= 0) return;
      last_report = now;
      shown = true;
      double percent = 100.0 * static_cast<double>(done) / static_cast<double>(total);
      std::printf(terminal ? "\rComputing SHA-256: %5.1f%%\033[K" : "Computing SHA-256: %.1f%%\n",
                  percent);
      std::fflush(stdout);
    });
    if (!digest) return Fail(digest.error().text());
    if (terminal && shown) std::printf("\r\033[K");
    sha256 = digest->sha256_hex;
    size = digest->size;
  }
  std::printf("File    %s (%s)\nSHA-256 %s\n", path.c_str(), wukctl::HumanBytes(size).c_str(),
              sha256.c_str());
  std::fflush(stdout);

  veltora::wukd::v1alpha1::services::UploadFileRequest req;
  req.set_name("files/" + path);
  req.set_sha256(sha256);
  req.set_storage_uri(to);
  req.set_filename(name);
  req.set_record(record);
  std::printf("Asking wukd at %s to upload it to %s\n", daemon.address().c_str(), to.c_str());
  std::fflush(stdout);
  if (auto st = daemon.UploadFile(req); !st)
    return Fail("wukd refused the upload: " + st.error().text());

  wukctl::ProgressBar bar("Uploading", size, terminal, wukctl::BarWidthFor(TerminalColumns()));
  // wukd answers UploadFile only once the path reads TRANSMITTING at 0, so
  // every state polled from here on is this upload's own.
  for (;;) {
    auto progress = daemon.ProgressUploadFile("files/" + path);
    if (!progress) {
      bar.Finish();
      return Fail(progress.error().text());
    }
    State::UploadState state = progress->upload_state();
    if (IsTerminalState(state)) {
      bar.Update(state == State::ACTIVE ? 100 : progress->progress_percentage());
      bar.Finish();
      std::printf("State   %s\n", State::UploadState_Name(state).c_str());
      if (state == State::FAILED) {
        return Fail(
            "the upload failed; wukd's log (~/.wuk/logs/wuk.log of the account it runs as) says "
            "why, and uploading the file again resumes it");
      }
      return 0;
    }
    bar.Update(progress->progress_percentage());
    std::this_thread::sleep_for(std::chrono::milliseconds(terminal ? 200 : 500));
  }
}

int Progress(const Args& args, wukctl::DaemonClient& daemon) {
  if (args.positional.size() != 1) return UsageError("progress", "progress needs exactly one FILE");
  std::string path = AbsolutePath(args.positional[0]);
  auto progress = daemon.ProgressUploadFile("files/" + path);
  if (!progress) return Fail(progress.error().text());
  std::printf("%.2f%% %s\n", progress->progress_percentage(),
              State::UploadState_Name(progress->upload_state()).c_str());
  return 0;
}

// JSON parses as flow-style YAML; a person reads block style better.
void BlockStyle(YAML::Node node) {
  if (node.IsMap() || node.IsSequence()) {
    node.SetStyle(YAML::EmitterStyle::Block);
    for (auto it = node.begin(); it != node.end(); ++it)
      BlockStyle(node.IsMap() ? it->second : *it);
  }
}

int Config(const Args& args, wukctl::DaemonClient& daemon) {
  if (!args.positional.empty()) return UsageError("config", "config takes no arguments");
  auto configs = daemon.ListConfigs();
  if (!configs) return Fail(configs.error().text());
  // The daemon leaves credentials out; make sure none is printed either way.
  auto* bootstrap = configs->mutable_bootstrap();
  if (bootstrap->has_platform()) bootstrap->mutable_platform()->clear_access_token();
  if (bootstrap->has_storage()) bootstrap->mutable_storage()->clear_access_key_secret();
  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = true;
  if (auto st = google::protobuf::util::MessageToJsonString(*bootstrap, &json, opts); !st.ok()) {
    return Fail("cannot render the configuration: " + std::string(st.message()));
  }
  if (args.options.count("json")) {
    std::printf("%s", json.c_str());
    return 0;
  }
  try {
    YAML::Node node = YAML::Load(json);
    BlockStyle(node);
    YAML::Emitter out;
    out << node;
    std::printf("%s\n", out.c_str());
  } catch (const std::exception& e) {
    return Fail(std::string("cannot render the configuration: ") + e.what());
  }
  return 0;
}

void PrintVersion(const char* who, const veltora::common::Version& v) {
  std::printf("%s %s\n", who, v.title().c_str());
  if (v.has_create_time()) {
    std::printf("  built:  %s\n",
                google::protobuf::util::TimeUtil::ToString(v.create_time()).c_str());
  }
  if (!v.ref_sha256().empty()) std::printf("  commit: %s\n", v.ref_sha256().c_str());
  if (!v.git_tag().empty()) std::printf("  tag:    %s\n", v.git_tag().c_str());
  if (!v.git_tree_state().empty()) std::printf("  tree:   %s\n", v.git_tree_state().c_str());
}

int Version(const Args& args, wukctl::DaemonClient& daemon) {
  if (!args.positional.empty()) return UsageError("version", "version takes no arguments");
  PrintVersion("wukctl", wukd::version::GetVersion());
  std::fflush(stdout);
  auto v = daemon.GetVersion();
  if (!v) return Fail(v.error().text());
  PrintVersion("wukd", *v);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, args, error)) return UsageError(args.command, error);
  if (args.help) {
    std::printf("%s", UsageOf(args.command));
    return 0;
  }
  if (args.command.empty()) return UsageError("", "no command given");
  static const std::vector<std::string> kCommands = {"upload", "progress", "config", "version"};
  if (std::find(kCommands.begin(), kCommands.end(), args.command) == kCommands.end()) {
    return UsageError("", "unknown command " + args.command);
  }
  if (args.options.count("json") && args.command != "config") {
    return UsageError(args.command, "--json applies to config only");
  }
  auto daemon = wukctl::DaemonClient::New(Address(args));
  if (!daemon) return Fail(daemon.error().text());
  if (args.command == "upload") return Upload(args, *daemon);
  if (args.command == "progress") return Progress(args, *daemon);
  if (args.command == "config") return Config(args, *daemon);
  return Version(args, *daemon);
}
