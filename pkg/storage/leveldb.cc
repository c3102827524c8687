#include "pkg/storage/leveldb.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "leveldb/db.h"
#include "leveldb/env.h"
#include "leveldb/write_batch.h"
#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/base/path.h"
#include "lib/base/user.h"
#include "lib/log/log.h"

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
  return std::unique_ptr<leveldb::DB>(raw);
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
  std::shared_lock lock(mu_);
  if (!db_) return std::unexpected(closedError());
  leveldb::Status s = db_->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                               leveldb::Slice(value.data(), value.size()));
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

base::Status DB::Write(const Batch& batch) {
  leveldb::WriteBatch wb;
  for (const auto& op : batch.ops()) {
    if (op.is_delete) {
      wb.Delete(op.key);
    } else {
      wb.Put(op.key, op.value);
    }
  }
  std::shared_lock lock(mu_);
  if (!db_) return std::unexpected(closedError());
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
