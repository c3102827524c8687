// The engine's uploads from their acceptance to their end: the digest check
// and admission of FPutObject (the join of a same request), the task that
// transfers a file and ends its upload (also one CancelUpload stopped), the
// progress and state queries, and the engine's stop.
#include <chrono>
#include <exception>
#include <future>
#include <vector>

#include "lib/base/format.h"
#include "lib/log/log.h"
#include "pkg/manager/engine.h"
#include "pkg/manager/multipart.h"
#include "pkg/manager/progress.h"
#include "pkg/manager/sent_bytes_check.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"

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

// The file must still be the version whose digest was checked.
base::Status checkUnchanged(const std::string& absPath, const util::FileIdentity& identity) {
  auto now = util::StatIdentity(absPath);
  if (!now || *now != identity) return std::unexpected(fileChangedError(absPath));
  return {};
}

int64_t unixNanoNow() { return storage::UnixNano(std::chrono::system_clock::now()); }

}  // namespace

UploadEngine::UploadEngine(UploadRegistry& registry, storage::DB& store, UploadProgress& progress,
                           int maxTransfers)
    : registry_(registry),
      fallback_(registry.Fallback()),
      events_(registry.Events()),
      store_(store),
      progress_(progress),
      slots_(maxTransfers) {
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  stopConsumer_ = cancel;
  std::promise<void> started;
  std::future<void> logged = started.get_future();
  consumer_ = std::thread([this, stop, &started] {
    handleUploadProgress(progress_, stop, [&started] { started.set_value(); });
  });
  logged.wait();
}

UploadEngine::~UploadEngine() { Shutdown(); }

base::Status UploadEngine::awaitJoined(const std::string& absPath,
                                       const std::shared_ptr<Admission>& a) {
  if (!registry_.Settled(*a)) {
    logging::Infof("Join upload file: %s, waiting for its digest check", absPath);
  }
  base::Status st = registry_.AwaitSettled(a);
  if (st) logging::Infof("Join upload file: %s", absPath);
  return st;
}

std::optional<base::Status> UploadEngine::JoinRunning(const std::string& absPath,
                                                      const std::string& sha256,
                                                      const UploadRequest& request) {
  auto joined = registry_.SameRequest(absPath, Admission{sha256, request, std::nullopt});
  if (!joined) return std::nullopt;
  return awaitJoined(absPath, joined);
}

base::Status UploadEngine::FPutObject(std::shared_ptr<s3::Client> client,
                                      const std::string& absPath, const util::URI& storageUri,
                                      const std::string& sha256,
                                      std::map<std::string, std::string> userTags,
                                      UploadRequest request) {
  reapEnded();
  // Refused before a byte is read: hashing a file of terabytes takes hours.
  if (auto now = util::StatIdentity(absPath); now && now->size > kMaxMultipartPutObjectSize) {
    return std::unexpected(sizeLimitError(now->size));
  }
  auto admission = std::make_shared<Admission>(Admission{sha256, request, std::nullopt});
  auto reserved = registry_.Reserve(absPath, false, admission);
  if (!reserved) return std::unexpected(reserved.error());
  if (reserved->join) return awaitJoined(absPath, reserved->join);
  base::Status st = checkAndStart(std::move(client), absPath, storageUri, sha256,
                                  std::move(userTags), request, *reserved);
  registry_.Settle(admission, st);
  return st;
}

base::Status UploadEngine::checkAndStart(std::shared_ptr<s3::Client> client,
                                         const std::string& absPath, const util::URI& storageUri,
                                         const std::string& sha256,
                                         std::map<std::string, std::string> userTags,
                                         const UploadRequest& request,
                                         const UploadRegistry::Reserved& reserved) {
  auto digest = util::HashFile(absPath, reserved.ctx.get());
  if (registry_.Canceled(absPath, reserved.id)) {
    registry_.Unreserve(absPath, reserved.id);
    return base::Fail(std::string(kUploadCanceled));
  }
  if (!digest) {
    registry_.Unreserve(absPath, reserved.id);
    return std::unexpected(digest.error().Wrap("Cal file sha256 failed"));
  }
  if (digest->sha256 != sha256) {
    registry_.Unreserve(absPath, reserved.id);
    return base::Fail(
        base::Sprintf("File sha256 not match, actual: %s, expect: %s", digest->sha256, sha256));
  }
  logging::Infof("Start upload file: %s", absPath);
  Job job;
  job.absPath = absPath;
  job.size = digest->size;
  job.sha256 = digest->sha256;
  job.identity = digest->identity;
  job.blockCrcs = std::make_shared<const std::vector<uint32_t>>(std::move(digest->blockCrc32c));
  job.upload = reserved.id;
  job.dest = Destination{std::move(client), storageUri, std::move(userTags)};
  job.request = {absPath,        request.recordName, request.filename, request.storageUri,
                 digest->sha256, digest->identity};
  job.info = {request.recordName, request.filename, request.storageUri,
              digest->size,       unixNanoNow(),    0};
  // Before the caller hears of the upload: its path reads TRANSMITTING at 0%.
  claimProgress(job);
  markAccepted(job);
  return startTask(std::move(job));
}

void UploadEngine::markAccepted(const Job& job) {
  storage::Batch b;
  std::string stateKey = storage::keyUploadState(job.absPath);
  b.Put(stateKey, UploadStateEnum::UploadState_Name(UploadStateEnum::TRANSMITTING));
  // A whole-file upload keeps no percentage in the store: an older one (of a
  // multipart upload of the path) must not show meanwhile.
  if (job.size <= kMultipartThreshold) {
    b.Delete(storage::keyPercent(job.absPath));
  } else {
    b.Put(storage::keyPercent(job.absPath), storage::PercentText(0));
  }
  b.Put(storage::keyUploadRequest(job.absPath), storage::EncodeUploadRequest(job.request));
  b.Put(storage::keyUploadInfo(job.absPath), storage::EncodeUploadInfo(job.info));
  b.Delete(storage::keyUploadError(job.absPath));
  auto st = store_.Write(b);
  fallback_.ClearWarning(job.absPath);
  if (!st) {
    logging::Errorf("Put upload state: %s error: %v", stateKey, st.error());
    fallback_.Warn(job.absPath, st.error());
  }
  fallback_.SetState(job.absPath, UploadStateEnum::TRANSMITTING, st.has_value());
  fallback_.SetPercent(job.absPath, 0, st.has_value());
  fallback_.SetInfo(job.absPath, job.info, st.has_value());
  fallback_.SetError(job.absPath, "", st.has_value());
  // Watchers hear of it from startTask, once it is listed as running.
}

void UploadEngine::claimProgress(Job& job) {
  if (job.size <= kMultipartThreshold) {
    progress_.table.Claim(job.absPath, job.upload);
  } else {
    progress_.table.Drop(job.absPath);
  }
}

base::Status UploadEngine::startTask(Job job) {
  job.live = std::make_shared<LiveUpload>(
      job.size, storage::TimeOfUnixNano(job.info.startUnixNano),
      [this, path = job.absPath] { events_.Publish(path, UploadChange::kProgress); });
  std::unique_lock lock(mu_);
  std::optional<base::Error> refused;
  // The registry is stopped before Shutdown collects the tasks, under mu_:
  // a task added here is one Shutdown joins.
  if (registry_.Stopping()) {
    refused = base::Error("Upload manager is stopping");
  } else if (auto scope = registry_.Attach(job.absPath, job.upload, job.live); !scope) {
    refused = base::Error("upload task: the path is not reserved");  // not expected
  } else {
    // From here on the upload list shows it as running.
    Task& task = tasks_.emplace_back();
    task.ctx = scope->ctx;
    task.cancel = scope->cancel;
    try {
      // The task takes mu_ before it ends, so `thread` is set by then.
      task.thread = std::thread([this, t = &task, job]() mutable { runTask(t, std::move(job)); });
      lock.unlock();
      events_.Publish(job.absPath, UploadChange::kState);  // now listed as running
      return {};
    } catch (const std::exception& e) {
      tasks_.pop_back();
      (void)registry_.Attach(job.absPath, job.upload, nullptr);
      refused = base::Errorf("Start upload task: %s", e.what());
    }
  }
  lock.unlock();
  // Accepted but never started: it ends here, so nothing waits for it.
  endUpload(job.absPath, job.info, base::Fail(*refused));
  registry_.Unreserve(job.absPath, job.upload);
  return base::Fail(*refused);
}

void UploadEngine::runTask(Task* task, Job job) {
  base::Status st;
  try {
    st = transfer(task->ctx, job);
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; keep the task's outcome honest if it does.
    st = base::Fail(base::Sprintf("upload task: %s", e.what()));
  }
  if (!st && registry_.Canceled(job.absPath, job.upload)) {
    endCanceled(job);
  } else if (!st && task->ctx->Done()) {
    // Stopped, not failed: the state stays TRANSMITTING and the request
    // record stays, so that the next start continues the upload.
    logging::Warnf("Upload file interrupted: %s", job.absPath);
  } else {
    endUpload(job.absPath, job.info, st);
  }
  // No longer listed as running: watchers hear so before a waiter wakes.
  // Before `done`: the engine outlives it.
  registry_.Unreserve(job.absPath, job.upload, UploadChange::kState);
  std::lock_guard lock(mu_);
  task->done = true;
}

base::Status UploadEngine::transfer(const base::Context::Ptr& ctx, Job& job) {
  // Waits its turn in TRANSMITTING at 0%.
  TransferSlots::Slot slot = slots_.Acquire(ctx);
  if (!slot) return std::unexpected(*ctx->Err());
  if (!job.dest) {
    auto dest = job.prepare(job.request, ctx);
    if (!dest) return std::unexpected(dest.error().Wrap("resume upload"));
    job.dest = std::move(*dest);
  }
  Destination& dest = *job.dest;
  dest.client->TraceOn(traceToLog);
  if (job.size <= kMultipartThreshold) {
    uploadProgress observer(job.absPath, job.size, progress_.queue, job.upload);
    BodyBytes body(job.live.get(), &observer);
    if (job.live) job.live->Start(0);
    s3::PutObjectOptions opts;
    opts.user_tags = std::move(dest.userTags);
    opts.progress = &body;
    opts.ctx = ctx;
    std::optional<SentBytesCheck> check;
    if (job.blockCrcs) {
      check.emplace(*job.blockCrcs, -1, 0, job.size, job.size);
      opts.check = &*check;
    }
    auto info =
        dest.client->FPutObject(dest.storageUri.Bucket, dest.storageUri.Key, job.absPath, opts);
    if (!info && check && check->failed()) return std::unexpected(fileChangedError(job.absPath));
    if (!info) return std::unexpected(info.error());
    // The object holds what the client read; it must be the content checked.
    return checkUnchanged(job.absPath, job.identity);
  }
  MultipartPutOptions opts;
  opts.userTags = std::move(dest.userTags);
  opts.identity = job.identity;
  opts.live = job.live.get();
  opts.blockCrcs = job.blockCrcs.get();
  return FMultipartPutObject(ctx, dest.client, dest.storageUri.Bucket, dest.storageUri.Key,
                             job.absPath, job.size, job.sha256, std::move(opts));
}

void UploadEngine::endUpload(const std::string& absPath, storage::UploadInfoRecord info,
                             const base::Status& st) {
  UploadState state = st ? UploadStateEnum::ACTIVE : UploadStateEnum::FAILED;
  std::string stateKey = storage::keyUploadState(absPath);
  std::string error = st ? "" : st.error().text();
  info.endUnixNano = unixNanoNow();
  storage::Batch b;
  b.Put(stateKey, UploadStateEnum::UploadState_Name(state));
  b.Delete(storage::keyUploadRequest(absPath));
  b.Put(storage::keyUploadInfo(absPath), storage::EncodeUploadInfo(info));
  if (st) {
    b.Delete(storage::keyUploadError(absPath));
  } else {
    b.Put(storage::keyUploadError(absPath), error);
  }
  auto written = store_.Write(b);
  if (!written) {
    logging::Errorf("Put upload state: %s error: %v", stateKey, written.error());
    fallback_.Warn(absPath, written.error());
  }
  fallback_.SetState(absPath, state, written.has_value());
  fallback_.SetInfo(absPath, info, written.has_value());
  fallback_.SetError(absPath, error, written.has_value());
  events_.Publish(absPath, UploadChange::kState);
  if (!st) {
    logging::Errorf("Upload file failed: %v", st.error());
  } else {
    logging::Infof("Upload file success: %v", absPath);
  }
}

void UploadEngine::endCanceled(Job& job) {
  // The multipart upload the store records for the path; a multipart upload
  // recorded nowhere was aborted by the upload itself.
  bool gone = true;
  auto id = store_.Get(storage::keyUploadId(job.absPath));
  if (id && !id->empty()) {
    if (!job.dest && job.prepare) {
      // A resumed upload cut off before it had a client.
      // Not the upload's own scope: the cancel has ended it.
      auto dest = job.prepare(job.request, registry_.Life());
      if (dest) {
        job.dest = std::move(*dest);
      } else {
        logging::Warnf("Abort multipart upload: %s of: %s err: %v", *id, job.absPath, dest.error());
      }
    }
    gone = job.dest && AbortRecordedUpload(job.absPath, *id, *job.dest).has_value();
  }
  std::string error(kUploadCanceled);
  job.info.endUnixNano = unixNanoNow();
  std::string stateKey = storage::keyUploadState(job.absPath);
  storage::Batch b;
  b.Put(stateKey, UploadStateEnum::UploadState_Name(UploadStateEnum::FAILED));
  b.Put(storage::keyUploadError(job.absPath), error);
  b.Put(storage::keyUploadInfo(job.absPath), storage::EncodeUploadInfo(job.info));
  b.Delete(storage::keyUploadRequest(job.absPath));
  // An upload that could not be aborted keeps its bookkeeping: a discard can
  // try again.
  if (gone) storage::DeleteMultipartRecords(b, job.absPath);
  auto written = store_.Write(b);
  if (!written) logging::Errorf("Put upload state: %s error: %v", stateKey, written.error());
  fallback_.SetState(job.absPath, UploadStateEnum::FAILED, written.has_value());
  fallback_.SetInfo(job.absPath, job.info, written.has_value());
  fallback_.SetError(job.absPath, error, written.has_value());
  events_.Publish(job.absPath, UploadChange::kState);
  logging::Errorf("Upload file failed: %v", error);
}

void UploadEngine::reapEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      ended.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    }
  }
  for (auto& t : ended) t.join();
}

void UploadEngine::WaitIdle() { registry_.WaitIdle(); }

void UploadEngine::Shutdown() {
  // No path can be held from now on, and every hold's scope ends: the
  // digest checks and the transfers under way.
  registry_.Stop();
  std::vector<std::thread> threads;
  std::vector<base::Context::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) {
      cancels.push_back(t.cancel);
      if (t.thread.joinable()) threads.push_back(std::move(t.thread));
    }
  }
  // Outside the lock: a cancellation runs the wake-ups of whatever waits.
  for (auto& cancel : cancels) cancel();
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(mu_);
    tasks_.clear();
  }
  // Every task that reports has ended: the consumer applies what is left.
  stopConsumer_();
  if (consumer_.joinable()) consumer_.join();
}

double UploadEngine::GetProgress(const std::string& absPath) {
  {
    auto& table = progress_.table;
    std::lock_guard lock(table.mu);
    if (logging::StandardLogger().IsLevelEnabled(logging::Level::kDebug)) {
      logging::Debugf("progress map: %v", progressMapText(table.percents));
    }
    auto it = table.percents.find(absPath);
    if (it != table.percents.end()) return it->second;
  }
  if (auto pct = fallback_.Percent(absPath)) return *pct;
  auto text = store_.Get(storage::keyPercent(absPath));
  if (!text) return 0;
  return storage::ParsePercent(*text).value_or(0);
}

UploadState UploadEngine::GetUploadState(const std::string& absPath) {
  if (auto state = fallback_.State(absPath)) return *state;
  auto text = store_.Get(storage::keyUploadState(absPath));
  if (!text) return UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  UploadState state = UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  if (!UploadStateEnum::UploadState_Parse(*text, &state)) {
    return UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  }
  return state;
}

void UploadEngine::SetUploadState(const std::string& absPath, UploadState state) {
  std::string key = storage::keyUploadState(absPath);
  auto st = store_.Put(key, UploadStateEnum::UploadState_Name(state));
  if (!st) logging::Errorf("Put upload state: %s error: %v", key, st.error());
  fallback_.SetState(absPath, state, st.has_value());
  events_.Publish(absPath, UploadChange::kState);
}

}  // namespace wukd::manager
