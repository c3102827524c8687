#include "pkg/storage/leveldb.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "leveldb/db.h"
#include "leveldb/write_batch.h"
#include "lib/base/format.h"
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
      return base::Fail(base::Sprintf("mkdir %s: %s", dir, std::strerror(errno)));
    }
  }
  return {};
}

// Leaked on purpose: upload tasks may still use the store while the process
// exits, so it must never be destroyed.
DB*& handle() {
  static DB* h = new DB();
  return h;
}

}  // namespace

DB::DB() = default;
DB::~DB() = default;

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  if (auto st = makeParents(path); !st) return std::unexpected(st.error());
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &raw);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  auto out = std::make_unique<DB>();
  out->db_.reset(raw);
  return out;
}

base::Result<std::string> DB::Get(std::string_view key) const {
  if (!db_) return std::unexpected(closedError());
  std::string value;
  leveldb::Status s =
      db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return value;
}

base::Status DB::Put(std::string_view key, std::string_view value) {
  if (!db_) return std::unexpected(closedError());
  leveldb::Status s = db_->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                               leveldb::Slice(value.data(), value.size()));
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

base::Status DB::Write(const Batch& batch) {
  if (!db_) return std::unexpected(closedError());
  leveldb::WriteBatch wb;
  for (const auto& op : batch.ops()) {
    if (op.is_delete) {
      wb.Delete(op.key);
    } else {
      wb.Put(op.key, op.value);
    }
  }
  leveldb::Status s = db_->Write(leveldb::WriteOptions(), &wb);
  if (!s.ok()) return std::unexpected(fromStatus(s));
  return {};
}

DB& db() { return *handle(); }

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
  auto opened = DB::Open(path);
  DB* next = nullptr;
  if (opened) {
    next = opened->release();
  } else {
    logging::Errorf("Open level db: %s failed: %v", path, opened.error());
    next = new DB();
  }
  DB* old = handle();
  handle() = next;
  delete old;
}

}  // namespace wukd::storage
