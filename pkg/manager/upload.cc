#include "pkg/manager/upload.h"

#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "lib/base/format.h"
#include "lib/log/log.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/records.h"
#include "pkg/util/file.h"

namespace wukd::manager {
namespace {

using veltora::wukd::v1alpha1::enums::UploadStateEnum;

// Every line of a request trace becomes one debug entry (empty ones too). The
// lines of one exchange are written as one block, so that the traces of the
// four workers of a multipart upload do not interleave.
void traceToLog(std::string_view text) {
  logging::Logger& logger = logging::StandardLogger();
  if (!logger.IsLevelEnabled(logging::Level::kDebug)) return;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  logger.WriteBlock(logging::Level::kDebug, {}, lines);
}

}  // namespace

std::shared_ptr<UploadManager> NewUploadManager() {
  InitUploadProgress();
  static std::once_flag consumer;
  std::call_once(consumer, [] {
    std::promise<void> started;
    std::future<void> logged = started.get_future();
    std::thread([&started] { handleUploadProgress([&started] { started.set_value(); }); })
        .detach();
    logged.wait();
  });
  return std::shared_ptr<UploadManager>(new UploadManager());
}

base::Status UploadManager::FPutObject(std::shared_ptr<s3::Client> client,
                                       const std::string& absPath, const util::URI& storageUri,
                                       const std::string& sha256,
                                       std::map<std::string, std::string> userTags) {
  // Two uploads of one path would interleave their records in the store.
  {
    std::lock_guard lock(mu_);
    if (running_.contains(absPath)) {
      return base::Fail(base::Sprintf("Upload of file: %s is already running", absPath));
    }
    running_.insert(absPath);
  }
  auto digest = util::CalSha256AndSize(absPath);
  if (!digest) {
    finishTask(absPath);
    return std::unexpected(digest.error().Wrap("Cal file sha256 failed"));
  }
  auto [actual, size] = *digest;
  if (actual != sha256) {
    finishTask(absPath);
    return base::Fail(
        base::Sprintf("File sha256 not match, actual: %s, expect: %s", actual, sha256));
  }
  logging::Infof("Start upload file: %s", absPath);
  try {
    std::thread([self = shared_from_this(), client = std::move(client), absPath, size, storageUri,
                 userTags = std::move(userTags), actual]() mutable {
      self->actualUploadFile(std::move(client), std::move(absPath), size, std::move(storageUri),
                             std::move(userTags), std::move(actual));
    }).detach();
  } catch (const std::exception& e) {
    finishTask(absPath);
    return base::Fail(base::Sprintf("Start upload task: %s", e.what()));
  }
  return {};
}

void UploadManager::actualUploadFile(std::shared_ptr<s3::Client> client, std::string absPath,
                                     int64_t size, util::URI storageUri,
                                     std::map<std::string, std::string> userTags,
                                     std::string sha256) {
  base::Status st;
  try {
    client->TraceOn(traceToLog);
    SetUploadState(absPath, UploadStateEnum::TRANSMITTING);
    if (size <= kMultipartThreshold) {
      uploadProgressChan().Push({absPath, 0});
      uploadProgress observer(absPath, size);
      s3::PutObjectOptions opts;
      opts.user_tags = std::move(userTags);
      opts.progress = &observer;
      auto info = client->FPutObject(storageUri.Bucket, storageUri.Key, absPath, opts);
      if (!info) st = std::unexpected(info.error());
    } else {
      MultipartPutOptions opts;
      opts.userTags = std::move(userTags);
      st = FMultipartPutObject(base::Context::Background(), client, storageUri.Bucket,
                               storageUri.Key, absPath, size, sha256, std::move(opts));
    }
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; keep the task's outcome honest if it does.
    st = base::Fail(base::Sprintf("upload task: %s", e.what()));
  }
  if (!st) {
    SetUploadState(absPath, UploadStateEnum::FAILED);
    logging::Errorf("Upload file failed: %v", st.error());
  } else {
    SetUploadState(absPath, UploadStateEnum::ACTIVE);
    logging::Infof("Upload file success: %v", absPath);
  }
  finishTask(absPath);
}

void UploadManager::finishTask(const std::string& absPath) {
  std::lock_guard lock(mu_);
  running_.erase(absPath);
  idle_.notify_all();
}

void UploadManager::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_.empty(); });
}

double UploadManager::GetProgress(const std::string& absPath) {
  {
    auto& table = uploadProgressMap();
    std::lock_guard lock(table.mu);
    if (logging::StandardLogger().IsLevelEnabled(logging::Level::kDebug)) {
      logging::Debugf("progress map: %v", progressMapText(table.percents));
    }
    auto it = table.percents.find(absPath);
    if (it != table.percents.end()) return it->second;
  }
  auto text = storage::db().Get(storage::keyPercent(absPath));
  if (!text) return 0;
  return storage::ParsePercent(*text).value_or(0);
}

UploadState UploadManager::GetUploadState(const std::string& absPath) {
  auto text = storage::db().Get(storage::keyUploadState(absPath));
  if (!text) return UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  UploadState state = UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  if (!UploadStateEnum::UploadState_Parse(*text, &state)) {
    return UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  }
  return state;
}

void UploadManager::SetUploadState(const std::string& absPath, UploadState state) {
  std::string key = storage::keyUploadState(absPath);
  auto st = storage::db().Put(key, UploadStateEnum::UploadState_Name(state));
  if (!st) logging::Errorf("Put upload state: %s error: %v", key, st.error());
}

}  // namespace wukd::manager
