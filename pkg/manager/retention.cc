// Retention of the records of ended uploads: a pass over the store's index
// drops the records of uploads that ended before a cutoff, a path at a time,
// each held against an upload of the same path while its records go. The
// control's own life is here too: it starts the daily pruner and joins it.
#include <chrono>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/log/log.h"
#include "pkg/manager/control.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/upload_index.h"
#include "pkg/storage/upload_info.h"

namespace wukd::manager {
namespace {

// Index entries looked at per walk of the index: bounds the memory of a
// pass, whatever the store holds.
constexpr size_t kPruneChunk = 1000;

std::string durationText(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s % 86400 == 0) return base::Sprintf("%dd", s / 86400);
  if (s % 3600 == 0) return base::Sprintf("%dh", s / 3600);
  if (s % 60 == 0) return base::Sprintf("%dm", s / 60);
  return base::Sprintf("%ds", s);
}

int64_t startOf(const std::optional<std::string>& info) {
  if (!info) return 0;
  return std::max<int64_t>(storage::ParseUploadInfo(*info).startUnixNano, 0);
}

int64_t endOf(const std::optional<std::string>& info) {
  if (!info) return 0;
  return std::max<int64_t>(storage::ParseUploadInfo(*info).endUnixNano, 0);
}

}  // namespace

UploadControl::UploadControl(UploadRegistry& registry, storage::DB& store, UploadProgress& progress,
                             std::chrono::seconds recordRetention)
    : registry_(registry),
      fallback_(registry.Fallback()),
      events_(registry.Events()),
      store_(store),
      progress_(progress) {
  if (recordRetention.count() > 0) {
    pruner_ = std::thread([this, keep = recordRetention] { prunePeriodically(keep); });
  }
}

UploadControl::~UploadControl() { Shutdown(); }

void UploadControl::Shutdown() {
  {
    std::lock_guard lock(pruneMu_);
    pruneStop_ = true;
  }
  pruneWake_.notify_all();
  // A pass under way ends at its next path: no path can be reserved now.
  registry_.Stop();
  (void)events_.Close();
  if (pruner_.joinable()) pruner_.join();
}

int UploadControl::PruneRecords(std::chrono::system_clock::time_point cutoff) {
  const int64_t before = storage::UnixNano(cutoff);
  storage::DB& db = store_;
  int pruned = 0;
  std::string from;
  for (bool more = true; more;) {
    std::vector<storage::ListPosition> old;
    size_t seen = 0;
    std::string last;
    auto walked = db.Visit(storage::kNewestIndexPrefix, from,
                           [&](std::string_view key, std::string_view value) {
                             last = std::string(key);
                             auto age = storage::ParseIndexAge(value);
                             auto at = storage::ParseIndexKey(key);
                             if (at && age && *age < before) old.push_back(std::move(*at));
                             return ++seen < kPruneChunk;
                           });
    if (!walked) {
      if (db.opened()) logging::Errorf("Prune upload records err: %v", walked.error());
      break;
    }
    more = seen == kPruneChunk;
    from = last + '\0';
    for (const auto& at : old) {
      // Held like a discard: an upload of the path that starts now waits
      // for nothing and finds its records gone or whole.
      auto reserved = registry_.Reserve(at.absPath, /*discard=*/true);
      if (!reserved) {
        if (registry_.Stopping()) return pruned;
        continue;  // it runs
      }
      storage::PathRecords rec = storage::ReadPathRecords(db, at.absPath);
      const bool stale = rec.empty() || startOf(rec.info) != at.startUnixNano;
      // The next start resumes it, or its records are what reaches the
      // multipart upload it left open at the store.
      const bool needed = rec.request || (rec.uploadId && !rec.uploadId->empty());
      // The walk read the index before the path was held: an upload that
      // ended since (a resume at start whose file is gone) is as old as its
      // end, which the info record now holds.
      const bool endedSince = endOf(rec.info) >= before;
      storage::Batch b;
      if (stale) {
        b.Delete(storage::keyNewestIndex(at));  // an entry the records no longer agree with
      } else if (!needed && !endedSince) {
        storage::DeletePathRecords(b, at.absPath);
      }
      bool dropped = false;
      if (!b.ops().empty()) {
        auto st = db.Write(b);
        if (!st) logging::Errorf("Prune upload records of: %s err: %v", at.absPath, st.error());
        dropped = st.has_value() && !stale;
      }
      if (dropped) {
        fallback_.Forget(at.absPath);
        ++pruned;
      }
      registry_.Unreserve(at.absPath, reserved->id);
    }
  }
  return pruned;
}

void UploadControl::prunePeriodically(std::chrono::seconds retention) {
  for (;;) {
    int n = PruneRecords(std::chrono::system_clock::now() - retention);
    if (n > 0) {
      logging::Infof("Pruned the records of %d uploads that ended more than %s ago", n,
                     durationText(retention));
    }
    std::unique_lock lock(pruneMu_);
    if (pruneWake_.wait_for(lock, std::chrono::hours(24), [&] { return pruneStop_; })) return;
  }
}

}  // namespace wukd::manager
