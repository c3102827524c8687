// wukctl upload: one file with a progress bar, or a folder (upload_folder.h).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include "cmd/wukctl/commands.h"
#include "cmd/wukctl/file_upload.h"
#include "cmd/wukctl/json_text.h"
#include "cmd/wukctl/progress_bar.h"
#include "cmd/wukctl/terminal.h"
#include "cmd/wukctl/upload_folder.h"
#include "cmd/wukctl/upload_watch.h"

namespace wukctl {
namespace {

namespace fs = std::filesystem;
using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

// Computes the digest, with a progress line once the read takes a while.
base::Result<FileDigest> digestShowingProgress(const std::string& path, int64_t size,
                                               bool terminal) {
  auto last_report = std::chrono::steady_clock::now();
  bool shown = false;
  auto digest = DigestFile(path, [&](int64_t done) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_report < std::chrono::milliseconds(500) || size <= 0) return;
    last_report = now;
    shown = true;
    double percent = 100.0 * static_cast<double>(done) / static_cast<double>(size);
    std::printf(terminal ? "\rComputing SHA-256: %5.1f%%\033[K" : "Computing SHA-256: %.1f%%\n",
                percent);
    std::fflush(stdout);
  });
  if (terminal && shown) std::printf("\r\033[K");
  return digest;
}

struct SingleResult {
  UploadTarget target;
  std::string sha256;
  int64_t size = 0;
  UploadState state{};
  base::Status outcome;
};

void printJson(const SingleResult& r) {
  nlohmann::ordered_json doc = {
      {"path", r.target.path},
      {"storageUri", r.target.storage_uri},
      {"record", r.target.record},
      {"filename", r.target.filename},
      {"sha256", r.sha256},
      {"size", r.size},
      {"result", r.outcome ? "ok" : "failed"},
      {"uploadState", State::UploadState_Name(r.state)},
      {"error", r.outcome ? "" : r.outcome.error().text()},
  };
  std::printf("%s\n", JsonText(doc).c_str());
  std::fflush(stdout);
}

// The upload of one file, followed to its end. Text: the file, its digest,
// the request, a bar of the bytes sent and the final state; JSON: one
// document once the daemon was asked.
base::Status uploadFile(const DaemonClient& daemon, const UploadTarget& target, std::string sha256,
                        bool json) {
  bool terminal = !json && StdoutIsTerminal();
  // Finds an absent daemon before a long read of the file.
  if (auto reachable = daemon.ProgressUploadFile("files/" + target.path); !reachable) {
    return std::unexpected(reachable.error());
  }
  std::error_code ec;
  SingleResult r;
  r.target = target;
  r.size = static_cast<int64_t>(fs::file_size(target.path, ec));
  if (ec) return base::Fail("cannot read the size of " + target.path + ": " + ec.message());
  // The digest first: the daemon refuses a file whose content differs.
  if (sha256.empty()) {
    auto digest =
        json ? DigestFile(target.path) : digestShowingProgress(target.path, r.size, terminal);
    if (!digest) return std::unexpected(digest.error());
    sha256 = digest->sha256;
    r.size = digest->size;
  }
  r.sha256 = sha256;
  if (!json) {
    std::printf("File    %s (%s)\nSHA-256 %s\n", target.path.c_str(),
                HumanBytes(static_cast<double>(r.size)).c_str(), sha256.c_str());
    std::printf("Asking wukd at %s to upload it to %s\n", daemon.address().c_str(),
                target.storage_uri.c_str());
    std::fflush(stdout);
  }
  // The daemon pushes the upload's changes; an older one is polled. The
  // watch starts before the call: the end of a small file may come first.
  auto watcher = UploadWatcher::Open(daemon, {target.path});
  if (!watcher && watcher.error().code() != base::Code::kUnimplemented) {
    return std::unexpected(watcher.error());
  }
  std::promise<base::Result<UploadStatus>> watched;
  std::function<void(const UploadStatus&)> on_status;  // set once the bar exists
  std::mutex bar_mu;
  if (watcher) {
    (*watcher)->Follow(
        target.path, r.size,
        [&](const UploadStatus& s) {
          std::lock_guard lock(bar_mu);
          if (on_status) on_status(s);
        },
        [&](const base::Result<UploadStatus>& end) { watched.set_value(end); });
  }
  if (auto st = StartUpload(daemon, target, sha256); !st) {
    if (watcher) (*watcher)->Drop(target.path);
    r.outcome = st;
    if (json) printJson(r);
    return st;
  }

  // wukd answers UploadFile once the path reads TRANSMITTING at 0, so every
  // state polled from here on is this upload's own (upload_follow.h copes
  // with a daemon that answers before it records the start).
  ProgressBar bar("Uploading", r.size, terminal, BarWidthFor(terminal ? TerminalColumns() : 0));
  auto show = [&](const UploadStatus& s) {
    if (json) return;
    if (s.state == State::ACTIVE) {
      bar.Update(100);
    } else {
      bar.UpdateBytes(s.bytes_sent, s.rate);
    }
  };
  {
    std::lock_guard lock(bar_mu);
    on_status = show;
  }
  base::Result<UploadStatus> end = std::unexpected(base::Error("not followed"));
  if (watcher) {
    end = watched.get_future().get();
  } else {
    UploadFollower follower(daemon, target.path, r.size);
    end = FollowUpload(follower, std::chrono::milliseconds(terminal ? 200 : 500), show);
  }
  if (watcher) {
    std::lock_guard lock(bar_mu);
    on_status = nullptr;
  }
  if (!json) bar.Finish();
  if (!end) return std::unexpected(end.error());
  r.state = end->state;
  r.outcome = EndOf(*end);
  if (json) {
    printJson(r);
  } else {
    std::printf("State   %s\n", State::UploadState_Name(end->state).c_str());
    std::fflush(stdout);
  }
  return r.outcome;
}

}  // namespace

base::Status RunUpload(const cli::Parsed& p, const DaemonClient& daemon) {
  if (p.args.size() != 1)
    return std::unexpected(UsageError("upload needs exactly one FILE or FOLDER"));
  std::string record = p.Value("record"), to = p.Value("to");
  if (record.empty() || to.empty()) {
    return std::unexpected(
        UsageError("upload needs --record RECORD and --to storage://BUCKET/KEY"));
  }
  std::string path = AbsolutePath(p.args[0]);
  bool json = p.Flag("json");
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    if (p.Given("name") || p.Given("sha256")) {
      return std::unexpected(UsageError("--name and --sha256 apply to a single FILE only"));
    }
    return UploadFolder(daemon, {path, record, to, json});
  }
  if (auto st = CheckUploadable(path); !st) return st;
  std::string name = p.Given("name") ? p.Value("name") : fs::path(path).filename().string();
  return uploadFile(daemon, {path, record, to, name}, p.Value("sha256"), json);
}

}  // namespace wukctl
