// ListUploads: the uploads running in this process joined with what the
// store (and memory, for what the store did not take) records of every path.
#include <algorithm>
#include <set>
#include <utility>

#include "lib/log/log.h"
#include "pkg/manager/multipart.h"
#include "pkg/manager/upload.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"
#include "pkg/util/file.h"

namespace wukd::manager {
namespace {

using veltora::wukd::v1alpha1::enums::UploadStateEnum;

UploadState parseState(const std::optional<std::string>& text) {
  UploadState state = UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  if (!text || !UploadStateEnum::UploadState_Parse(*text, &state)) {
    return UploadStateEnum::UPLOAD_STATE_UNSPECIFIED;
  }
  return state;
}

std::optional<int64_t> parseSize(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return storage::ParseSize(*text);
}

// Newest first; those without a start time last, by path.
bool newerFirst(const UploadSummary& a, const UploadSummary& b) {
  if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
  if (a.start && *a.start != *b.start) return *a.start > *b.start;
  return a.path < b.path;
}

}  // namespace

std::vector<UploadSummary> UploadManager::ListUploads() {
  std::map<std::string, std::shared_ptr<LiveUpload>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, r] : running_) {
      if (r.live) live.emplace(path, r.live);
    }
  }
  std::map<std::string, storage::PathRecords> stored;
  if (auto all = storage::ScanPathRecords(storage::db())) {
    stored = std::move(*all);
  } else if (storage::db().opened()) {
    logging::Errorf("Read upload records err: %v", all.error());
  }
  std::set<std::string> paths = fallback_.Paths();
  for (const auto& [path, _] : stored) paths.insert(path);
  for (const auto& [path, _] : live) paths.insert(path);

  // The whole-file percentages, read under one hold of the table's lock.
  std::map<std::string, double> table;
  {
    auto& t = uploadProgressMap();
    std::lock_guard lock(t.mu);
    for (const auto& path : paths) {
      if (auto it = t.percents.find(path); it != t.percents.end()) table.emplace(path, it->second);
    }
  }

  static const storage::PathRecords kNone;
  std::vector<UploadSummary> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto rec = stored.find(path);
    auto l = live.find(path);
    auto pct = table.find(path);
    out.push_back(summarize(path, rec == stored.end() ? kNone : rec->second,
                            l == live.end() ? nullptr : l->second.get(),
                            pct == table.end() ? std::nullopt : std::optional(pct->second)));
  }
  std::sort(out.begin(), out.end(), newerFirst);
  return out;
}

UploadSummary UploadManager::summarize(const std::string& absPath, const storage::PathRecords& rec,
                                       const LiveUpload* live, std::optional<double> tablePercent) {
  UploadSummary s;
  s.path = absPath;
  s.running = live != nullptr;

  std::optional<storage::UploadInfoRecord> info = fallback_.Info(absPath);
  if (!info && rec.info) info = storage::ParseUploadInfo(*rec.info);

  auto state = fallback_.State(absPath);
  s.state = state ? *state : parseState(rec.state);

  // As GetProgress reads it.
  if (tablePercent) {
    s.percent = *tablePercent;
  } else if (auto pct = fallback_.Percent(absPath)) {
    s.percent = *pct;
  } else if (rec.percent) {
    s.percent = storage::ParsePercent(*rec.percent).value_or(0);
  }

  if (live) {
    s.bytesTotal = live->size;
  } else if (info && info->size > 0) {
    s.bytesTotal = info->size;
  } else {
    s.bytesTotal = parseSize(rec.fileSize).value_or(0);
  }

  // What the store holds or is receiving: a completed object whole, the
  // parts a failed multipart upload recorded, nothing of a failed PUT.
  if (live) {
    s.bytesSent = live->Sent();
    s.rate = live->Rate();
  } else if (s.state == UploadStateEnum::ACTIVE) {
    s.bytesSent = s.bytesTotal;
  } else {
    s.bytesSent = parseSize(rec.uploadedSize).value_or(0);
  }
  if (s.bytesTotal > 0) s.bytesSent = std::clamp<int64_t>(s.bytesSent, 0, s.bytesTotal);

  if (live) {
    s.start = live->start;
  } else if (info && info->startUnixNano > 0) {
    s.start = storage::TimeOfUnixNano(info->startUnixNano);
  }
  if (!live && info && info->endUnixNano > 0) s.end = storage::TimeOfUnixNano(info->endUnixNano);

  if (rec.uploadId) s.uploadId = *rec.uploadId;
  if (rec.parts) {
    if (auto parts = storage::ParseParts(*rec.parts)) {
      std::set<int> numbers;
      for (const auto& p : *parts) numbers.insert(p.PartNumber);
      s.partsRecorded = static_cast<int>(numbers.size());
    }
  }
  if (s.bytesTotal > kMultipartThreshold) {
    if (auto layout = computePartLayout(s.bytesTotal, kDefaultPartSize)) {
      s.partsTotal = static_cast<int>(layout->totalPartsCount);
    }
  }

  // The next upload of the file continues a recorded multipart upload when
  // the records are those of the file's content (size and digest recorded,
  // and the file still of that size).
  auto recordedSize = parseSize(rec.fileSize);
  if (!s.uploadId.empty() && recordedSize && rec.fileSha256 && !rec.fileSha256->empty()) {
    auto now = util::StatIdentity(absPath);
    s.resumable = now && now->size == *recordedSize;
  }

  if (auto error = fallback_.Error(absPath)) {
    s.error = *error;
  } else if (rec.error) {
    s.error = *rec.error;
  }
  s.warning = fallback_.Warning(absPath).value_or("");
  return s;
}

}  // namespace wukd::manager
