// The upload-state store: a LevelDB database, by default under the
// account's home directory (".wuk/db/uploader.db"), holding each file's last
// upload state, the bookkeeping of a multipart upload under way and the
// requests of uploads that have not ended yet. The daemon opens one at
// start-up and hands it to whatever reads or writes upload records.
//
//   auto store = std::make_shared<storage::DB>();
//   store->OpenAt(storage::getDBRelativePath());   // start-up; unopened on failure
//   auto v = store->Get(storage::keyPercent(path));
//   storage::Batch b;
//   b.Put(storage::keyUploadId(path), id);
//   b.Delete(storage::keyParts(path));
//   auto st = store->Write(b);                      // all records or none
//   store->Close();                                 // orderly stop, once every task has ended
//
// A store that LevelDB reports corrupt at opening, or whose tables are there
// without the CURRENT file that names them, is repaired with LevelDB's own
// repair (every step it takes is logged) and opened again. A read that fails
// (a damaged table) repairs the open store once and is tried again; a store
// that stays unreadable is closed, and Warning() says so. The store's
// directories are made 0700 and its files 0600.
//
// The store keeps the upload list's index (upload_index.h) in step with the
// info and state records by itself: a batch that writes them gets the
// index's records added, and a store written before the index existed is
// indexed once when it opens.
//
// Errors: a missing key reads "leveldb: not found"; every operation of a store
// that could not be opened, or was closed, fails with "leveldb: closed"; other
// failures carry LevelDB's own status text.
//
// Thread-safety: every member of DB may be called from any thread at once;
// an operation that runs while the store is closed or replaced (OpenAt)
// either completes on the old store or fails as closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace leveldb {
class DB;
class Env;
class Status;
}  // namespace leveldb

namespace wukd::storage {

// An ordered list of puts and deletes applied atomically by DB::Write.
class Batch {
 public:
  struct Op {
    bool is_delete = false;
    std::string key;
    std::string value;
  };
  void Put(std::string key, std::string value) {
    ops_.push_back({false, std::move(key), std::move(value)});
  }
  void Delete(std::string key) { ops_.push_back({true, std::move(key), {}}); }
  const std::vector<Op>& ops() const { return ops_; }

 private:
  std::vector<Op> ops_;
};

// How DB::Open opens a store; the defaults are the daemon's.
struct OpenOptions {
  // The file system LevelDB works on (tests put faults into it); the
  // system's when null. Must outlive the store.
  leveldb::Env* env = nullptr;
  // How long a store closed after a failed write waits before it is opened
  // again (at the next write).
  std::chrono::milliseconds reopenPause{2000};
};

class DB {
 public:
  // An unopened store: every operation fails with "leveldb: closed".
  DB();
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating when missing) the store at `path` with LevelDB's default options;
  // missing directories are created with mode 0700 (existing ones keep
  // theirs; one open to others is noted in the log). A corrupt store is
  // repaired once first.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path,
                                                const OpenOptions& options = {});

  // Logs the path and opens the store there in place of the one open
  // before (closed first: the same path may be opened again). On failure,
  // logs the error and stays unopened, Warning() saying why: states are then
  // kept in memory by those who write them.
  void OpenAt(const std::string& path);

  bool opened() const;

  base::Result<std::string> Get(std::string_view key) const;
  base::Status Put(std::string_view key, std::string_view value);
  base::Status Write(const Batch& batch);
  // Every record whose key begins with `prefix`, in key order.
  base::Result<std::vector<std::pair<std::string, std::string>>> Scan(
      std::string_view prefix) const;
  // The records whose key begins with `prefix`, from the first key at or
  // after `from` on, in key order, one at a time, until `visit` returns
  // false; holds no more than one record in memory. The store is read as
  // it was when the walk began.
  base::Status Visit(
      std::string_view prefix, std::string_view from,
      const std::function<bool(std::string_view key, std::string_view value)>& visit) const;

  // Closes the store (its lock is released); later operations fail as closed.
  void Close();

  // Empty while the store works; otherwise why states are kept in memory
  // only (it could not be opened, or stays unreadable after its repair).
  std::string Warning() const;

 private:
  base::Status readWithRepair(const std::function<leveldb::Status(leveldb::DB&)>& read) const;
  // After a read of the store of `generation` failed with `s`: repairs and
  // reopens the store unless that was done already (or `retried`); false
  // when the read is not to be tried again (the store is then closed).
  bool repairAfter(uint64_t generation, const leveldb::Status& s, bool retried);
  // After a write to the store of `generation` failed with `s`.
  void afterWriteError(uint64_t generation, const leveldb::Status& s);
  // Opens a store closed after a failed write again, once its pause is over.
  void reopenIfDue();

  // Declared before db_: the store is closed before its Env goes.
  std::unique_ptr<leveldb::Env> env_;  // the store's files made private; null: the shared one
  std::chrono::milliseconds reopenPause_{2000};
  mutable std::shared_mutex mu_;     // exclusive while db_ is replaced
  std::unique_ptr<leveldb::DB> db_;  // guarded by mu_
  std::string path_;                 // guarded by mu_
  std::string warning_;              // guarded by mu_
  bool repaired_ = false;            // guarded by mu_: the one repair after a read error was made
  uint64_t generation_ = 0;          // guarded by mu_: counts replacements of db_
  bool writeClosed_ = false;  // guarded by mu_: closed after a failed write, to be opened again
  std::chrono::steady_clock::time_point reopenAt_;  // guarded by mu_
  // Held by a write that reads the records it indexes, so that two such
  // writes of one path cannot both index from the same old record.
  std::mutex indexMu_;
};

// The store's path: the account's home joined with ".wuk/db/uploader.db";
// "." stands in for the home when the account cannot be looked up (logged).
std::string getDBRelativePath();

}  // namespace wukd::storage
