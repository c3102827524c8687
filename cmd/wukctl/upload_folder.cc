#include "cmd/wukctl/upload_folder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/wukctl/file_upload.h"
#include "cmd/wukctl/folder_walk.h"
#include "cmd/wukctl/json_text.h"
#include "cmd/wukctl/progress_bar.h"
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

// The steps of one file; the result says how far it got.
FileResult uploadOne(const DaemonClient& daemon, const FolderUpload& job,
                     const FolderEntry& entry) {
  FileResult r;
  r.relative = entry.relative;
  r.path = entry.path;
  r.storage_uri = StorageUriFor(job.storage_uri, entry.relative);
  auto fail = [&](const base::Error& e) {
    r.error = e.text();
    return r;
  };
  // It may have changed since the walk.
  if (auto st = CheckUploadable(r.path); !st) return fail(st.error());
  auto digest = DigestFile(r.path);
  if (!digest) return fail(digest.error());
  r.sha256 = digest->sha256;
  r.size = digest->size;
  UploadTarget target{r.path, job.record, r.storage_uri, entry.relative};
  if (auto st = StartUpload(daemon, target, r.sha256); !st) return fail(st.error());
  UploadFollower follower(daemon, r.path, r.size);
  auto end = FollowUpload(follower, kPollInterval, nullptr);
  if (!end) return fail(end.error());
  r.state = end->state;
  if (auto st = EndOf(*end); !st) return fail(st.error());
  r.result = FileResult::Result::kOk;
  return r;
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

  std::mutex mu;
  auto report = [&](FileResult r) {
    std::lock_guard lock(mu);
    if (!job.json) {
      std::printf("%s\n", lineOf(r).c_str());
      std::fflush(stdout);
    }
    results.push_back(std::move(r));
  };
  if (!job.json) {
    std::printf("Uploading %zu %s below %s to %s, %d at a time\n", files.size(),
                files.size() == 1 ? "file" : "files", job.folder.c_str(),
                StorageUriFor(job.storage_uri, "").c_str(), kUploadsAtOnce);
    for (const FileResult& r : results) std::printf("%s\n", lineOf(r).c_str());
    std::fflush(stdout);
  }

  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    size_t count = std::min<size_t>(kUploadsAtOnce, files.size());
    for (size_t i = 0; i < count; ++i) {
      workers.emplace_back([&] {
        for (size_t at = next++; at < files.size(); at = next++) {
          report(uploadOne(daemon, job, files[at]));
        }
      });
    }
  }

  int ok = 0, failed = 0, skipped = 0;
  int64_t bytes = 0;
  for (const FileResult& r : results) {
    if (r.result == FileResult::Result::kOk) {
      ++ok;
      bytes += r.size;
    } else if (r.result == FileResult::Result::kSkipped) {
      ++skipped;
    } else {
      ++failed;
    }
  }
  if (job.json) {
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
