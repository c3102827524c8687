#include "pkg/storage/leveldb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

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

// The store shows every path, upload id and storage URI of the account: its
// directories are made 0700 and its files 0600, whatever the umask.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Notes, once per directory, one that other accounts may enter: it was
// there before (its mode is the owner's choice and is left alone).
void noteOpenDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  static std::mutex mu;
  static std::set<std::string> noted;
  std::lock_guard lock(mu);
  if (!noted.insert(dir).second) return;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  logging::Warnf("Store directory: %s is open to other accounts (mode %s)", dir, std::string(mode));
}

// mkdir -p for `path` and its parents (LevelDB would create only the last
// element, under the umask).
base::Status makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), kDirMode) == 0) {
      ::chmod(dir.c_str(), kDirMode);  // the umask may have taken bits off
    } else if (errno != EEXIST) {
      return base::Fail(base::PathErrorText("mkdir", dir, errno));
    }
  }
  return {};
}

// LevelDB's files of the store made 0600 as they are created; those that an
// older version left more open are narrowed when the store opens.
class PrivateFilesEnv : public leveldb::EnvWrapper {
 public:
  explicit PrivateFilesEnv(leveldb::Env* target) : EnvWrapper(target) {}
  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    return narrowed(f, target()->NewWritableFile(f, r));
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return narrowed(f, target()->NewAppendableFile(f, r));
  }
  leveldb::Status NewLogger(const std::string& f, leveldb::Logger** r) override {
    return narrowed(f, target()->NewLogger(f, r));
  }
  leveldb::Status LockFile(const std::string& f, leveldb::FileLock** r) override {
    return narrowed(f, target()->LockFile(f, r));
  }
  leveldb::Status CreateDir(const std::string& d) override {
    leveldb::Status s = target()->CreateDir(d);
    if (s.ok()) ::chmod(d.c_str(), kDirMode);
    return s;
  }

 private:
  static leveldb::Status narrowed(const std::string& f, leveldb::Status s) {
    if (s.ok()) ::chmod(f.c_str(), kFileMode);
    return s;
  }
};

// `env`: the store's own, or null for the one shared over the system's.
leveldb::Env* privateEnv(leveldb::Env* env) {
  static auto* shared = new PrivateFilesEnv(leveldb::Env::Default());  // as long as LevelDB's
  return env != nullptr ? env : shared;
}

// Narrows the store's files to 0600 and notes open directories on its path.
void makePrivate(const std::string& path) {
  // The store's own directory and the two above it (.wuk/db/uploader.db);
  // what lies above is the system's or the home's business.
  std::string dir = path;
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  for (int i = 0; i < 3 && dir.size() > 1; ++i) {
    noteOpenDir(dir);
    dir = base::DirName(dir);
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::fchmodat(::dirfd(d), e->d_name, st.st_mode & 0700, 0);
    }
  }
  ::closedir(d);
}

// Tables, logs or manifests without a CURRENT file naming them: opening
// would make a new empty store beside them, so they are repaired instead.
bool tablesWithoutCurrent(const std::string& path) {
  struct stat st {};
  if (::stat(base::JoinPath(path, "CURRENT").c_str(), &st) == 0) return false;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.ends_with(".ldb") || n.ends_with(".sst") || n.ends_with(".log") ||
        n.starts_with("MANIFEST-")) {
      found = n != "LOG" && n != "LOG.old";
      if (found) break;
    }
  }
  ::closedir(d);
  return found;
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

// LevelDB's repair of the store at `path`, every step and the outcome logged.
leveldb::Status repairLevelDB(const std::string& path, leveldb::Env* env) {
  RepairLog log(path);
  leveldb::Options repair;
  repair.info_log = &log;
  repair.env = privateEnv(env);
  leveldb::Status r = leveldb::RepairDB(path, repair);
  if (r.ok()) {
    logging::Infof("Repair level db: %s done", path);
  } else {
    logging::Errorf("Repair level db: %s failed: %v", path, fromStatus(r));
  }
  return r;
}

// `env` as privateEnv's; `repaired`: the store was repaired for a failed read
// already.
base::Result<std::unique_ptr<leveldb::DB>> openLevelDB(const std::string& path, leveldb::Env* env,
                                                       bool repaired = false) {
  if (auto st = makeDirs(path); !st) return std::unexpected(st.error());
  makePrivate(path);
  leveldb::Options options;
  options.create_if_missing = true;
  options.env = privateEnv(env);
  leveldb::DB* raw = nullptr;
  leveldb::Status s;
  if (tablesWithoutCurrent(path)) {
    logging::Warnf("Level db: %s has tables but no CURRENT file, repairing it", path);
    if (leveldb::Status r = repairLevelDB(path, env); !r.ok())
      return std::unexpected(fromStatus(r));
  }
  s = leveldb::DB::Open(options, path, &raw);
  if (looksCorrupt(s)) {
    logging::Warnf("Level db: %s is damaged: %v, repairing it", path, fromStatus(s));
    if (repairLevelDB(path, env).ok()) s = leveldb::DB::Open(options, path, &raw);
  }
  if (!s.ok()) return std::unexpected(fromStatus(s));
  std::unique_ptr<leveldb::DB> db(raw);
  // Without its index the list would miss uploads: a store that cannot be
  // indexed is not used. A read of it that fails (a damaged table) is
  // repaired once.
  leveldb::Status b = buildIndex(db.get(), path);
  if (!b.ok() && !b.IsNotFound() && !repaired) {
    db.reset();
    logging::Warnf("Read level db: %s failed: %v, repairing it", path, fromStatus(b));
    if (!repairLevelDB(path, env).ok()) return std::unexpected(fromStatus(b));
    return openLevelDB(path, env, /*repaired=*/true);
  }
  if (!b.ok()) return std::unexpected(fromStatus(b).Wrap("index the upload records"));
  return db;
}

}  // namespace

DB::DB() = default;
DB::~DB() = default;

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& options) {
  auto out = std::make_unique<DB>();
  if (options.env != nullptr) out->env_ = std::make_unique<PrivateFilesEnv>(options.env);
  out->reopenPause_ = options.reopenPause;
  auto opened = openLevelDB(path, out->env_.get());
  if (!opened) return std::unexpected(opened.error());
  out->db_ = std::move(*opened);
  out->path_ = path;
  return out;
}

std::string DB::Warning() const {
  std::shared_lock lock(mu_);
  return warning_;
}

// A read that failed other than as not found (a damaged table reads as
// corrupt, or as an I/O error of a short file): the store is repaired once
// and the read tried again; one that still fails leaves the store closed,
// so that states are kept in memory from then on.
base::Status DB::readWithRepair(const std::function<leveldb::Status(leveldb::DB&)>& read) const {
  uint64_t generation = 0;
  for (int attempt = 0;; ++attempt) {
    leveldb::Status s;
    {
      std::shared_lock lock(mu_);
      if (!db_) return std::unexpected(closedError());
      generation = generation_;
      s = read(*db_);
    }
    if (s.ok()) return {};
    if (s.IsNotFound()) return std::unexpected(fromStatus(s));
    if (!const_cast<DB*>(this)->repairAfter(generation, s, attempt > 0)) {
      return std::unexpected(fromStatus(s));
    }
  }
}

bool DB::repairAfter(uint64_t generation, const leveldb::Status& s, bool retried) {
  std::unique_lock lock(mu_);
  if (generation_ != generation) return db_ != nullptr;  // another read repaired it meanwhile
  if (!db_ || path_.empty()) return false;
  ++generation_;
  db_.reset();
  if (retried || repaired_) {
    logging::Errorf("Level db: %s stays unreadable: %v, upload states are kept in memory", path_,
                    fromStatus(s));
    warning_ = base::Sprintf(
        "The upload store %s is unreadable (%v): upload states are kept in "
        "memory only and are lost at a restart",
        path_, fromStatus(s));
    return false;
  }
  repaired_ = true;
  logging::Warnf("Read level db: %s failed: %v, repairing it", path_, fromStatus(s));
  // Opened as repaired: a read that fails while it opens is not repaired a
  // second time.
  base::Result<std::unique_ptr<leveldb::DB>> reopened =
      repairLevelDB(path_, env_.get()).ok() ? openLevelDB(path_, env_.get(), /*repaired=*/true)
                                            : base::Fail("repair failed");
  if (!reopened) {
    logging::Errorf("Level db: %s stays unreadable: %v, upload states are kept in memory", path_,
                    reopened.error());
    warning_ = base::Sprintf(
        "The upload store %s is unreadable (%v): upload states are kept in "
        "memory only and are lost at a restart",
        path_, fromStatus(s));
    return false;
  }
  db_ = std::move(*reopened);
  return true;
}

bool DB::opened() const {
  std::shared_lock lock(mu_);
  return db_ != nullptr;
}

base::Result<std::string> DB::Get(std::string_view key) const {
  std::string value;
  auto st = readWithRepair([&](leveldb::DB& db) {
    return db.Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  });
  if (!st) return std::unexpected(st.error());
  return value;
}

base::Status DB::Put(std::string_view key, std::string_view value) {
  if (key.starts_with(keyUploadInfo("")) || key.starts_with(keyUploadState(""))) {
    Batch b;
    b.Put(std::string(key), std::string(value));
    return Write(b);
  }
  reopenIfDue();
  uint64_t generation = 0;
  leveldb::Status s;
  {
    std::shared_lock lock(mu_);
    if (!db_) return std::unexpected(closedError());
    generation = generation_;
    s = db_->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                 leveldb::Slice(value.data(), value.size()));
  }
  if (!s.ok()) {
    afterWriteError(generation, s);
    return std::unexpected(fromStatus(s));
  }
  return {};
}

base::Status DB::Write(const Batch& batch) {
  leveldb::WriteBatch wb;
  appendOps(wb, batch);
  const bool indexed = TouchesIndex(batch);
  reopenIfDue();
  std::unique_lock<std::mutex> indexLock(indexMu_, std::defer_lock);
  if (indexed) indexLock.lock();
  uint64_t generation = 0;
  leveldb::Status s;
  {
    std::shared_lock lock(mu_);
    if (!db_) return std::unexpected(closedError());
    generation = generation_;
    if (indexed) {
      leveldb::DB* raw = db_.get();
      appendOps(wb, IndexOpsFor(
                        batch, [raw](const std::string& key) { return readRaw(raw, key); },
                        nowUnixNano()));
    }
    s = db_->Write(leveldb::WriteOptions(), &wb);
  }
  if (!s.ok()) {
    afterWriteError(generation, s);
    return std::unexpected(fromStatus(s));
  }
  return {};
}

// LevelDB's log writer goes on after a write it could not finish (a full
// disk) as if the bytes were there: records written after it would not read
// back at the next start. The store is closed and opened again at once, so
// that its log starts anew; when that fails too (the disk is still full),
// states are kept in memory, and opening is tried again at a later write.
void DB::afterWriteError(uint64_t generation, const leveldb::Status& s) {
  if (!s.IsIOError()) return;
  std::unique_lock lock(mu_);
  if (generation_ != generation || !db_ || path_.empty()) return;
  ++generation_;
  db_.reset();
  logging::Warnf("Write level db: %s failed: %v, opening it again", path_, fromStatus(s));
  auto reopened = openLevelDB(path_, env_.get(), /*repaired=*/true);
  if (reopened) {
    db_ = std::move(*reopened);
    return;
  }
  logging::Errorf("Open level db: %s failed: %v, upload states are kept in memory", path_,
                  reopened.error());
  warning_ = base::Sprintf(
      "The upload store %s refused a write (%v): upload states are kept in memory only "
      "until it takes writes again",
      path_, fromStatus(s));
  writeClosed_ = true;
  reopenAt_ = std::chrono::steady_clock::now() + reopenPause_;
}

void DB::reopenIfDue() {
  {
    std::shared_lock lock(mu_);
    if (!writeClosed_ || std::chrono::steady_clock::now() < reopenAt_) return;
  }
  std::unique_lock lock(mu_);
  if (!writeClosed_ || std::chrono::steady_clock::now() < reopenAt_) return;
  auto reopened = openLevelDB(path_, env_.get(), /*repaired=*/true);
  if (!reopened) {
    reopenAt_ = std::chrono::steady_clock::now() + reopenPause_;
    return;
  }
  logging::Infof("Level db: %s takes writes again", path_);
  ++generation_;
  db_ = std::move(*reopened);
  writeClosed_ = false;
  warning_.clear();
}

base::Result<std::vector<std::pair<std::string, std::string>>> DB::Scan(
    std::string_view prefix) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto st = readWithRepair([&](leveldb::DB& db) {
    out.clear();
    std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
    leveldb::Slice want(prefix.data(), prefix.size());
    for (it->Seek(want); it->Valid() && it->key().starts_with(want); it->Next()) {
      out.emplace_back(it->key().ToString(), it->value().ToString());
    }
    return it->status();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Status DB::Visit(
    std::string_view prefix, std::string_view from,
    const std::function<bool(std::string_view key, std::string_view value)>& visit) const {
  bool visited = false;
  base::Status failedAfterVisits;
  auto st = readWithRepair([&](leveldb::DB& db) {
    std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
    leveldb::Slice want(prefix.data(), prefix.size());
    leveldb::Slice first = from > prefix ? leveldb::Slice(from.data(), from.size()) : want;
    for (it->Seek(first); it->Valid() && it->key().starts_with(want); it->Next()) {
      visited = true;
      if (!visit(std::string_view(it->key().data(), it->key().size()),
                 std::string_view(it->value().data(), it->value().size()))) {
        break;
      }
    }
    // Records already handed out would be handed out again by a retry.
    if (visited && !it->status().ok()) {
      failedAfterVisits = std::unexpected(fromStatus(it->status()));
      return leveldb::Status::OK();
    }
    return it->status();
  });
  if (!failedAfterVisits) return failedAfterVisits;
  return st;
}

void DB::Close() {
  // Closed under the lock: nothing reaches the store while it shuts down.
  std::unique_lock lock(mu_);
  db_.reset();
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

void DB::OpenAt(const std::string& path) {
  logging::Infof("DB file path: %s", path);
  // The store open before lets go of its lock first: the same path may be
  // opened again.
  Close();
  auto opened = openLevelDB(path, env_.get());
  std::unique_lock lock(mu_);
  path_ = path;
  repaired_ = false;
  writeClosed_ = false;
  ++generation_;
  if (!opened) {
    logging::Errorf("Open level db: %s failed: %v", path, opened.error());
    warning_ = base::Sprintf(
        "The upload store %s could not be opened (%v): upload states are kept in memory only "
        "and are lost at a restart",
        path, opened.error());
    return;
  }
  warning_.clear();
  db_ = std::move(*opened);
}

}  // namespace wukd::storage
