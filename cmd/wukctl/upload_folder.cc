#include "cmd/wukctl/upload_folder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/wukctl/file_upload.h"
#include "cmd/wukctl/folder_walk.h"
#include "cmd/wukctl/json_text.h"
#include "cmd/wukctl/progress_bar.h"
#include "cmd/wukctl/upload_watch.h"
#include "lib/base/format.h"

namespace wukctl {
namespace {

using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

constexpr std::chrono::milliseconds kPollInterval{500};

struct FileResult {
  enum class Result { kOk, kFailed, kSkipped };
  Result result = Result::kFailed;
  std::string relative;
  std::string path;
  std::string storage_uri;
  UploadState state{};
  std::string sha256;
  int64_t size = 0;
  std::string error;
};

const char* resultName(FileResult::Result r) {
  switch (r) {
    case FileResult::Result::kOk:
      return "ok";
    case FileResult::Result::kSkipped:
      return "skipped";
    default:
      return "failed";
  }
}

// One line of the text output: "ok       a/b.bin (1.5 KiB)", "failed   c: why".
std::string lineOf(const FileResult& r) {
  std::string head = resultName(r.result);
  head.resize(9, ' ');
  if (r.result == FileResult::Result::kOk) {
    return head + r.relative + " (" + HumanBytes(static_cast<double>(r.size)) + ")";
  }
  return head + r.relative + ": " + r.error;
}

nlohmann::ordered_json jsonOf(const FileResult& r) {
  return {{"relativePath", r.relative},
          {"path", r.path},
          {"storageUri", r.storage_uri},
          {"result", resultName(r.result)},
          {"uploadState", State::UploadState_Name(r.state)},
          {"sha256", r.sha256},
          {"size", r.size},
          {"error", r.error}};
}

// The checks and the digest of one file, before any call; false when it
// fails there (`r.error` says why).
bool prepareOne(const FolderUpload& job, const FolderEntry& entry, FileResult& r) {
  r.relative = entry.relative;
  r.path = entry.path;
  r.storage_uri = StorageUriFor(job.storage_uri, entry.relative);
  // It may have changed since the walk.
  if (auto st = CheckUploadable(r.path); !st) {
    r.error = st.error().text();
    return false;
  }
  auto digest = DigestFile(r.path);
  if (!digest) {
    r.error = digest.error().text();
    return false;
  }
  r.sha256 = digest->sha256;
  r.size = digest->size;
  return true;
}

UploadTarget targetOf(const FolderUpload& job, const FileResult& r) {
  return {r.path, job.record, r.storage_uri, r.relative};
}

// How the upload ended, into the result.
void finishOne(FileResult& r, const base::Result<UploadStatus>& end) {
  if (!end) {
    r.error = end.error().text();
    return;
  }
  r.state = end->state;
  if (auto st = EndOf(*end); !st) {
    r.error = st.error().text();
    return;
  }
  r.result = FileResult::Result::kOk;
}

// The steps of one file, its end polled (a daemon without WatchUploads).
FileResult pollOne(const DaemonClient& daemon, const FolderUpload& job, const FolderEntry& entry) {
  FileResult r;
  if (!prepareOne(job, entry, r)) return r;
  if (auto st = StartUpload(daemon, targetOf(job, r), r.sha256); !st) {
    r.error = st.error().text();
    return r;
  }
  UploadFollower follower(daemon, r.path, r.size);
  finishOne(r, FollowUpload(follower, kPollInterval, nullptr));
  return r;
}

// The results as they come: a line each (text), or kept for the document
// (JSON), and the counts of the summary.
class Tally {
 public:
  explicit Tally(bool json) : json_(json) {}
  void Report(FileResult r) {
    std::lock_guard lock(mu_);
    if (r.result == FileResult::Result::kOk) {
      ++ok;
      bytes += r.size;
    } else if (r.result == FileResult::Result::kSkipped) {
      ++skipped;
    } else {
      ++failed;
    }
    if (json_) {
      results.push_back(std::move(r));
    } else {
      std::printf("%s\n", lineOf(r).c_str());
      std::fflush(stdout);
    }
  }

  std::mutex mu_;
  int ok = 0, failed = 0, skipped = 0;  // guarded by mu_
  int64_t bytes = 0;                    // guarded by mu_
  std::vector<FileResult> results;      // guarded by mu_: JSON only

 private:
  const bool json_;
};

// At most `n` files between their UploadFile call and their end.
class Window {
 public:
  explicit Window(int n) : free_(n), size_(n) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }
  void WaitEmpty() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ == size_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  const int size_;
};

// Runs `one(index)` for every file on `threads` threads of its own.
template <class F>
void forEachFile(size_t files, int threads, F one) {
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  size_t count = std::min<size_t>(static_cast<size_t>(threads), files);
  for (size_t i = 0; i < count; ++i) {
    workers.emplace_back([&] {
      for (size_t at = next++; at < files; at = next++) one(at);
    });
  }
}

}  // namespace

std::string StorageUriFor(const std::string& prefix_uri, const std::string& relative) {
  std::string uri = prefix_uri;
  if (!uri.ends_with('/')) uri += '/';
  return uri + relative;
}

base::Status UploadFolder(const DaemonClient& daemon, const FolderUpload& job) {
  // Finds an absent daemon before the walk and the first long read.
  if (auto v = daemon.GetVersion(); !v) return std::unexpected(v.error());

  std::vector<FolderEntry> files;
  std::vector<FileResult> results;
  for (FolderEntry& e : WalkFolder(job.folder)) {
    if (e.kind == FolderEntry::Kind::kFile) {
      files.push_back(std::move(e));
      continue;
    }
    FileResult r;
    r.relative = e.relative;
    r.path = e.path;
    if (e.kind == FolderEntry::Kind::kUnreadable) {
      r.error = e.reason;
    } else {
      r.result = FileResult::Result::kSkipped;
      r.error = e.reason +
                (e.kind == FolderEntry::Kind::kSymlink ? ", not followed" : ", not a regular file");
    }
    results.push_back(std::move(r));
  }

  // One stream tells every file's end; an older daemon is polled instead.
  std::vector<std::string> paths;
  paths.reserve(files.size());
  size_t bytes_named = 0;
  for (const FolderEntry& e : files) {
    paths.push_back(e.path);
    bytes_named += e.path.size() + 8;
  }
  // A request naming them all would pass the daemon's message limit (4 MiB):
  // watch every upload instead.
  if (bytes_named > (2u << 20)) paths.clear();
  auto watcher = UploadWatcher::Open(daemon, std::move(paths));
  if (!watcher && watcher.error().code() != base::Code::kUnimplemented) {
    return std::unexpected(watcher.error());
  }
  const bool streaming = watcher.has_value();
  Tally tally(job.json);
  if (!job.json) {
    std::printf("Uploading %zu %s below %s to %s, %d at a time\n", files.size(),
                files.size() == 1 ? "file" : "files", job.folder.c_str(),
                StorageUriFor(job.storage_uri, "").c_str(),
                streaming ? kUploadsAtOnce : kCallsAtOnce);
    std::fflush(stdout);
  }
  for (FileResult& r : results) tally.Report(std::move(r));
  results.clear();

  if (streaming) {
    UploadWatcher& w = **watcher;
    Window window(kUploadsAtOnce);
    forEachFile(files.size(), kCallsAtOnce, [&](size_t at) {
      window.Acquire();
      auto r = std::make_shared<FileResult>();
      if (!prepareOne(job, files[at], *r)) {
        tally.Report(std::move(*r));
        window.Release();
        return;
      }
      // Followed before the call: its end may come before the call returns.
      w.Follow(r->path, r->size, nullptr, [r, &tally, &window](const auto& end) {
        finishOne(*r, end);
        tally.Report(std::move(*r));
        window.Release();
      });
      if (auto st = StartUpload(daemon, targetOf(job, *r), r->sha256); !st && w.Drop(r->path)) {
        r->error = st.error().text();
        tally.Report(std::move(*r));
        window.Release();
      }
    });
    window.WaitEmpty();
  } else {
    forEachFile(files.size(), kCallsAtOnce,
                [&](size_t at) { tally.Report(pollOne(daemon, job, files[at])); });
  }
  watcher = std::unexpected(base::Error("done"));  // ends the stream

  int ok = tally.ok, failed = tally.failed, skipped = tally.skipped;
  int64_t bytes = tally.bytes;
  if (job.json) {
    std::vector<FileResult>& results = tally.results;
    std::sort(results.begin(), results.end(),
              [](const FileResult& a, const FileResult& b) { return a.relative < b.relative; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FileResult& r : results) list.push_back(jsonOf(r));
    nlohmann::ordered_json doc = {
        {"folder", job.folder}, {"storageUri", StorageUriFor(job.storage_uri, "")},
        {"uploaded", ok},       {"failed", failed},
        {"skipped", skipped},   {"files", std::move(list)}};
    std::printf("%s\n", JsonText(doc).c_str());
  } else {
    std::printf("Summary: %d uploaded (%s), %d failed, %d skipped\n", ok,
                HumanBytes(static_cast<double>(bytes)).c_str(), failed, skipped);
  }
  std::fflush(stdout);
  if (failed > 0) return base::Fail(base::Sprintf("%d of %d files failed", failed, ok + failed));
  return {};
}

}  // namespace wukctl
