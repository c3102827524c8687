// ListUploads: the uploads running in this process joined with what the
// store (and memory, for what the store did not take) records of every path,
// a page at a time in the order of the store's index.
#include <algorithm>
#include <set>
#include <utility>

#include "lib/log/log.h"
#include "pkg/manager/control.h"
#include "pkg/manager/multipart.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_index.h"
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

int64_t startOf(const std::optional<std::string>& info) {
  if (!info) return 0;
  return std::max<int64_t>(storage::ParseUploadInfo(*info).startUnixNano, 0);
}

// One upload of a page while it is assembled.
struct Candidate {
  storage::ListPosition at;
  storage::PathRecords records;
};

}  // namespace

storage::ListPosition PositionOf(const UploadSummary& s) {
  int64_t start = s.start ? std::max<int64_t>(storage::UnixNano(*s.start), 0) : 0;
  return {start, s.path};
}

UploadPage UploadControl::ListUploadsPage(const ListQuery& query) {
  const size_t want = static_cast<size_t>(
      query.pageSize <= 0 ? kDefaultListPageSize : std::min(query.pageSize, kMaxListPageSize));
  std::map<std::string, std::shared_ptr<LiveUpload>> live = registry_.Running();
  // Paths whose place in the order memory knows better than the store's
  // index: those running, and those whose records the store did not take.
  std::set<std::string> inMemory = fallback_.Paths();
  for (const auto& [path, _] : live) inMemory.insert(path);

  const storage::DB& db = store_;
  auto place = [&](const std::string& path, const storage::PathRecords& rec) {
    if (auto l = live.find(path); l != live.end()) {
      return storage::ListPosition{std::max<int64_t>(storage::UnixNano(l->second->start), 0), path};
    }
    if (auto info = fallback_.Info(path)) {
      return storage::ListPosition{std::max<int64_t>(info->startUnixNano, 0), path};
    }
    return storage::ListPosition{startOf(rec.info), path};
  };
  auto afterToken = [&](const storage::ListPosition& at) {
    return !query.after || *query.after < at;
  };

  std::vector<Candidate> found;
  auto takeKnown = [&](const std::string& path) {
    storage::PathRecords rec = storage::ReadPathRecords(db, path);
    if (rec.empty() && inMemory.count(path) == 0) return;
    storage::ListPosition at = place(path, rec);
    if (afterToken(at)) found.push_back({std::move(at), std::move(rec)});
  };

  if (!query.paths.empty()) {
    std::set<std::string> asked(query.paths.begin(), query.paths.end());
    for (const auto& path : asked) takeKnown(path);
  } else {
    for (const auto& path : inMemory) takeKnown(path);
    // The store's uploads in the list's order, from the token on, until one
    // more than the page holds is known (that one says more follow).
    std::string from = query.after ? storage::keyNewestIndex(*query.after) + '\0' : "";
    size_t fromStore = 0;
    bool exhausted = false;
    while (fromStore < want + 1 && !exhausted) {
      const size_t need = want + 1 - fromStore;
      std::vector<storage::ListPosition> batch;
      std::string last;
      auto walked =
          db.Visit(storage::kNewestIndexPrefix, from, [&](std::string_view key, std::string_view) {
            last = std::string(key);
            if (auto at = storage::ParseIndexKey(key)) {
              batch.push_back(std::move(*at));
            }
            return batch.size() < need;
          });
      if (!walked) {
        if (db.opened()) logging::Errorf("Read upload records err: %v", walked.error());
        break;
      }
      exhausted = batch.size() < need;
      from = last + '\0';
      for (auto& at : batch) {
        if (inMemory.count(at.absPath)) continue;
        storage::PathRecords rec = storage::ReadPathRecords(db, at.absPath);
        // An entry the path's records no longer agree with: the path has
        // another one (or none at all).
        if (rec.empty() || startOf(rec.info) != at.startUnixNano) continue;
        found.push_back({std::move(at), std::move(rec)});
        ++fromStore;
      }
    }
  }

  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
  UploadPage page;
  page.more = found.size() > want;
  if (page.more) found.resize(want);

  // The whole-file percentages, read under one hold of the table's lock.
  std::map<std::string, double> table;
  {
    auto& t = progress_.table;
    std::lock_guard lock(t.mu);
    for (const auto& c : found) {
      if (auto it = t.percents.find(c.at.absPath); it != t.percents.end()) {
        table.emplace(c.at.absPath, it->second);
      }
    }
  }
  page.uploads.reserve(found.size());
  for (const auto& c : found) {
    const std::string& path = c.at.absPath;
    auto l = live.find(path);
    auto pct = table.find(path);
    page.uploads.push_back(
        summarize(path, c.records, l == live.end() ? nullptr : l->second.get(),
                  pct == table.end() ? std::nullopt : std::optional(pct->second)));
  }
  return page;
}

std::vector<UploadSummary> UploadControl::ListUploads() {
  std::vector<UploadSummary> out;
  ListQuery query{.pageSize = kMaxListPageSize};
  for (;;) {
    UploadPage page = ListUploadsPage(query);
    out.insert(out.end(), std::make_move_iterator(page.uploads.begin()),
               std::make_move_iterator(page.uploads.end()));
    if (!page.more || out.empty()) break;
    query.after = PositionOf(out.back());
  }
  return out;
}

std::optional<UploadSummary> UploadControl::Summary(const std::string& absPath) {
  std::shared_ptr<LiveUpload> live = registry_.RunningOf(absPath);
  storage::PathRecords stored = storage::ReadPathRecords(store_, absPath);
  if (!live && stored.empty() && !fallback_.Has(absPath)) return std::nullopt;
  std::optional<double> percent;
  {
    auto& t = progress_.table;
    std::lock_guard lock(t.mu);
    if (auto it = t.percents.find(absPath); it != t.percents.end()) percent = it->second;
  }
  return summarize(absPath, stored, live.get(), percent);
}

UploadSummary UploadControl::summarize(const std::string& absPath, const storage::PathRecords& rec,
                                       const LiveUpload* live, std::optional<double> tablePercent) {
  UploadSummary s;
  s.path = absPath;
  s.running = live != nullptr;

  std::optional<storage::UploadInfoRecord> info = fallback_.Info(absPath);
  if (!info && rec.info) info = storage::ParseUploadInfo(*rec.info);
  if (info) {
    s.recordName = info->recordName;
    s.storageUri = info->storageUri;
    s.filename = info->filename;
  }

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
    // The recorded layout; a record without a part size used 16 MiB parts,
    // and an upload without records uses (or used) the layout of its size.
    int64_t partSize = partSizeFor(std::min(s.bytesTotal, kMaxMultipartPutObjectSize));
    if (rec.partSize) {
      partSize = parseSize(rec.partSize).value_or(0);
    } else if (rec.uploadId) {
      partSize = kDefaultPartSize;
    }
    if (auto layout = computePartLayout(s.bytesTotal, partSize)) {
      s.partSize = partSize;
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
