#include "pkg/storage/leveldb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/write_batch.h"
#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/base/path.h"
#include "lib/base/user.h"
#include "lib/log/log.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_index.h"
#include "pkg/storage/upload_info.h"

namespace wukd::storage {
namespace {

constexpr std::string_view dbRelativePath = ".wuk/db/uploader.db";

base::Error fromStatus(const leveldb::Status& s) {
  if (s.IsNotFound()) return base::Error("leveldb: not found");
  return base::Error(s.ToString());
}

base::Error closedError() { return base::Error("leveldb: closed"); }

// mkdir -p for the parents of `path` (LevelDB creates only the last element).
base::Status makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::PathErrorText("mkdir", dir, errno));
    }
  }
  return {};
}

// Passes every line LevelDB's repair writes about its work to the log.
class RepairLog : public leveldb::Logger {
 public:
  explicit RepairLog(const std::string& path) : path_(path) {}
  void Logv(const char* format, std::va_list ap) override {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
    std::string_view text(line);
    while (text.ends_with('\n')) text.remove_suffix(1);  // some of LevelDB's lines carry one
    logging::Infof("Repair level db: %s: %s", path_, std::string(text));
  }

 private:
  const std::string& path_;
};

// A store whose own files do not read back (a damaged CURRENT or MANIFEST, a
// MANIFEST that CURRENT names but that is gone).
bool looksCorrupt(const leveldb::Status& s) { return s.IsCorruption() || s.IsNotFound(); }

int64_t nowUnixNano() { return UnixNano(std::chrono::system_clock::now()); }

std::optional<std::string> readRaw(leveldb::DB* db, const std::string& key) {
  std::string value;
  if (!db->Get(leveldb::ReadOptions(), key, &value).ok()) return std::nullopt;
  return value;
}

void appendOps(leveldb::WriteBatch& wb, const Batch& batch) {
  for (const auto& op : batch.ops()) {
    if (op.is_delete) {
      wb.Delete(op.key);
    } else {
      wb.Put(op.key, op.value);
    }
  }
}

// Indexes, once, a store written before the upload list had its index: an
// entry for every info record, and an undated one for every state record of
// a path without one.
leveldb::Status buildIndex(leveldb::DB* db, const std::string& path) {
  if (readRaw(db, std::string(kNewestIndexVersionKey))) return leveldb::Status::OK();
  const int64_t now = nowUnixNano();
  const std::string infoPrefix = keyUploadInfo("");
  const std::string statePrefix = keyUploadState("");
  leveldb::WriteBatch wb;
  int pending = 0, indexed = 0;
  auto flush = [&]() -> leveldb::Status {
    leveldb::Status s = db->Write(leveldb::WriteOptions(), &wb);
    wb.Clear();
    pending = 0;
    return s;
  };
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(infoPrefix); it->Valid() && it->key().starts_with(infoPrefix); it->Next()) {
    std::string p = it->key().ToString().substr(infoPrefix.size());
    UploadInfoRecord info = ParseUploadInfo(it->value().ToString());
    int64_t start = std::max<int64_t>(info.startUnixNano, 0);
    int64_t age = info.endUnixNano > 0 ? info.endUnixNano : start > 0 ? start : now;
    wb.Put(keyNewestIndex({start, p}), IndexAgeText(age));
    ++indexed;
    if (++pending == 1000) {
      if (auto s = flush(); !s.ok()) return s;
    }
  }
  if (!it->status().ok()) return it->status();
  for (it->Seek(statePrefix); it->Valid() && it->key().starts_with(statePrefix); it->Next()) {
    std::string p = it->key().ToString().substr(statePrefix.size());
    if (readRaw(db, keyUploadInfo(p))) continue;
    wb.Put(keyNewestIndex({0, p}), IndexAgeText(now));
    ++indexed;
    if (++pending == 1000) {
      if (auto s = flush(); !s.ok()) return s;
    }
  }
  if (!it->status().ok()) return it->status();
  wb.Put(std::string(kNewestIndexVersionKey), "1");
  if (auto s = flush(); !s.ok()) return s;
  if (indexed > 0)
    logging::Infof("Level db: %s: indexed %d uploads for the upload list", path, indexed);
  return leveldb::Status::OK();
}

base::Result<std::unique_ptr<leveldb::DB>> openLevelDB(const std::string& path) {
  if (auto st = makeParents(path); !st) return std::unexpected(st.error());
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (looksCorrupt(s)) {
    logging::Warnf("Level db: %s is damaged: %v, repairing it", path, fromStatus(s));
    RepairLog log(path);
    leveldb::Options repair;
    repair.info_log = &log;
    leveldb::Status r = leveldb::RepairDB(path, repair);
    if (r.ok()) {
      logging::Infof("Repair level db: %s done", path);
      s = leveldb::DB::Open(options, path, &raw);
    } else {
      logging::Errorf("Repair level db: %s failed: %v", path, fromStatus(r));
    }
  }
  if (!s.ok()) return std::unexpected(fromStatus(s));
  std::unique_ptr<leveldb::DB> db(raw);
  // Without its index the list would miss uploads: a store that cannot be
  // indexed is not used.
  if (leveldb::Status b = buildIndex(db.get(), path); !b.ok()) {
    return std::unexpected(fromStatus(b).Wrap("index the upload records"));
  }
  return db;
}

}  // namespace

DB::DB() = default;
DB::~DB() = default;

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  auto opened = openLevelDB(path);
  if (!opened) return std::unexpected(opened.error());
  auto out = std::make_unique<DB>();
  out->db_ = std::move(*opened);
  return out;
}

bool DB::opened() const {
  std::shared_lock lock(mu_);
  return db_ != nullptr;
}

base::Result<std::string> DB::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (!db_) return std::unexpected(closedError());
  std::string value;
  leveldb::Status s =
      db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return value;
}

base::Status DB::Put(std::string_view key, std::string_view value) {
  if (key.starts_with(keyUploadInfo("")) || key.starts_with(keyUploadState(""))) {
    Batch b;
    b.Put(std::string(key), std::string(value));
    return Write(b);
  }
  std::shared_lock lock(mu_);
  if (!db_) return std::unexpected(closedError());
  leveldb::Status s = db_->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                               leveldb::Slice(value.data(), value.size()));
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

base::Status DB::Write(const Batch& batch) {
  leveldb::WriteBatch wb;
  appendOps(wb, batch);
  const bool indexed = TouchesIndex(batch);
  std::unique_lock<std::mutex> indexLock(indexMu_, std::defer_lock);
  if (indexed) indexLock.lock();
  std::shared_lock lock(mu_);
  if (!db_) return std::unexpected(closedError());
  if (indexed) {
    leveldb::DB* raw = db_.get();
    appendOps(
        wb, IndexOpsFor(
                batch, [raw](const std::string& key) { return readRaw(raw, key); }, nowUnixNano()));
  }
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), &wb);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

base::Result<std::vector<std::pair<std::string, std::string>>> DB::Scan(
    std::string_view prefix) const {
  std::shared_lock lock(mu_);
  if (!db_) return std::unexpected(closedError());
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  leveldb::Slice want(prefix.data(), prefix.size());
  for (it->Seek(want); it->Valid() && it->key().starts_with(want); it->Next()) {
    out.emplace_back(it->key().ToString(), it->value().ToString());
  }
  if (!it->status().ok()) return std::unexpected(fromStatus(it->status()));
  return out;
}

base::Status DB::Visit(
    std::string_view prefix, std::string_view from,
    const std::function<bool(std::string_view key, std::string_view value)>& visit) const {
  std::shared_lock lock(mu_);
  if (!db_) return std::unexpected(closedError());
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  leveldb::Slice want(prefix.data(), prefix.size());
  leveldb::Slice first = from > prefix ? leveldb::Slice(from.data(), from.size()) : want;
  for (it->Seek(first); it->Valid() && it->key().starts_with(want); it->Next()) {
    if (!visit(std::string_view(it->key().data(), it->key().size()),
               std::string_view(it->value().data(), it->value().size()))) {
      break;
    }
  }
  if (!it->status().ok()) return std::unexpected(fromStatus(it->status()));
  return {};
}

void DB::Close() {
  // Closed under the lock: nothing reaches the store while it shuts down.
  std::unique_lock lock(mu_);
  db_.reset();
}

DB& db() {
  // Destroyed at exit, after main has stopped every task that uses it.
  static DB handle;
  return handle;
}

std::string getDBRelativePath() {
  std::string home = ".";
  auto h = base::CurrentUserHome();
  if (h) {
    home = *h;
  } else {
    logging::Errorf("Get current user failed: %v", h.error());
  }
  return base::JoinPath(home, dbRelativePath);
}

void OpenDB() { OpenDBAt(getDBRelativePath()); }

void OpenDBAt(const std::string& path) {
  logging::Infof("DB file path: %s", path);
  DB& handle = db();
  // The store open before lets go of its lock first: the same path may be
  // opened again.
  handle.Close();
  auto opened = openLevelDB(path);
  if (!opened) {
    logging::Errorf("Open level db: %s failed: %v", path, opened.error());
    return;
  }
  std::unique_lock lock(handle.mu_);
  handle.db_ = std::move(*opened);
}

void CloseDB() { db().Close(); }

}  // namespace wukd::storage
