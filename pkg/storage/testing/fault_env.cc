/*
 * Wraps the files that the real Env opens, so that each append asks room() and each table read
 * asks readFails() before reaching the disk. The fault settings and counters live in FaultEnv
 * under one mutex, not in the files, so a change also affects files already open. The files keep a
 * reference to their FaultEnv, which must outlive them.
 */
#include "pkg/storage/testing/fault_env.h"

#include <memory>
#include <utility>

namespace wukd::storage::testing {
namespace {

// Owns the real file and charges its appends to the shared budget. Close, Flush and Sync pass
// straight through and get no injected fault.
class FaultWritableFile : public leveldb::WritableFile {
 public:
  FaultWritableFile(FaultEnv& env, std::string name, leveldb::WritableFile* target)
      : env_(env), name_(std::move(name)), target_(target) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    size_t room = env_.room(data.size());
    if (room == data.size()) return target_->Append(data);
    // What fitted is on the disk, as after a short write(2).
    if (room > 0 && target_->Append(leveldb::Slice(data.data(), room)).ok()) target_->Flush();
    return leveldb::Status::IOError(name_, "No space left on device");
  }
  leveldb::Status Close() override { return target_->Close(); }
  leveldb::Status Flush() override { return target_->Flush(); }
  leveldb::Status Sync() override { return target_->Sync(); }

 private:
  FaultEnv& env_;
  std::string name_;
  std::unique_ptr<leveldb::WritableFile> target_;
};

class FaultTableFile : public leveldb::RandomAccessFile {
 public:
  FaultTableFile(FaultEnv& env, std::string name, leveldb::RandomAccessFile* target)
      : env_(env), name_(std::move(name)), target_(target) {}
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    // Asked on each read, not at opening, so tables opened before FailTableReads are affected too.
    if (env_.readFails()) {
      *result = leveldb::Slice();
      return leveldb::Status::IOError(name_, "Input/output error");
    }
    return target_->Read(offset, n, result, scratch);
  }

 private:
  FaultEnv& env_;
  std::string name_;
  std::unique_ptr<leveldb::RandomAccessFile> target_;
};

// LevelDB names its tables .ldb, and .sst in older stores.
bool isTable(const std::string& f) { return f.ends_with(".ldb") || f.ends_with(".sst"); }

}  // namespace

// Replaces any earlier setting. The budget counts from this call on, not from the bytes already
// written.
void FaultEnv::FailWritesAfter(uint64_t bytes, int times) {
  std::lock_guard lock(mu_);
  writeBudget_ = bytes;
  writeFaults_ = times;
}

void FaultEnv::FailTableReads(int times, bool whileOpen) {
  std::lock_guard lock(mu_);
  readFaults_ = times;
  readFaultsWhileOpen_ = whileOpen;
}

// Zero counts are enough: room() and readFails() look at no other setting then. The totals of past
// failures stay.
void FaultEnv::Heal() {
  std::lock_guard lock(mu_);
  writeFaults_ = 0;
  readFaults_ = 0;
}

uint64_t FaultEnv::bytesWritten() const {
  std::lock_guard lock(mu_);
  return written_;
}

int FaultEnv::failedWrites() const {
  std::lock_guard lock(mu_);
  return failedWrites_;
}

int FaultEnv::failedReads() const {
  std::lock_guard lock(mu_);
  return failedReads_;
}

// After FailWritesAfter(100, 1), a write of 60 leaves 40; a write of 50 then gets 40 and fails,
// and the next one passes whole.
size_t FaultEnv::room(size_t size) {
  std::lock_guard lock(mu_);
  if (writeFaults_ == 0 || size <= writeBudget_) {
    if (writeFaults_ != 0) writeBudget_ -= size;
    written_ += size;
    return size;
  }
  size_t fits = static_cast<size_t>(writeBudget_);
  // With failures still left, the following non-empty write gets no bytes at all.
  writeBudget_ = 0;
  written_ += fits;
  // kForever is a marker and is not counted down.
  if (writeFaults_ != kForever) --writeFaults_;
  ++failedWrites_;
  return fits;
}

bool FaultEnv::readFails() {
  std::lock_guard lock(mu_);
  // With whileOpen set, reads outside a held lock go through and use up no fault.
  if (readFaults_ == 0 || (readFaultsWhileOpen_ && locks_ == 0)) return false;
  if (readFaults_ != kForever) --readFaults_;
  ++failedReads_;
  return true;
}

leveldb::Status FaultEnv::NewWritableFile(const std::string& f, leveldb::WritableFile** r) {
  leveldb::WritableFile* file = nullptr;
  leveldb::Status s = target()->NewWritableFile(f, &file);
  *r = s.ok() ? new FaultWritableFile(*this, f, file) : nullptr;
  return s;
}

leveldb::Status FaultEnv::NewAppendableFile(const std::string& f, leveldb::WritableFile** r) {
  leveldb::WritableFile* file = nullptr;
  leveldb::Status s = target()->NewAppendableFile(f, &file);
  *r = s.ok() ? new FaultWritableFile(*this, f, file) : nullptr;
  return s;
}

leveldb::Status FaultEnv::NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) {
  leveldb::RandomAccessFile* file = nullptr;
  leveldb::Status s = target()->NewRandomAccessFile(f, &file);
  // Other files, and failed opens, are handed on without a wrapper.
  if (!s.ok() || !isTable(f)) {
    *r = file;
    return s;
  }
  *r = new FaultTableFile(*this, f, file);
  return s;
}

leveldb::Status FaultEnv::LockFile(const std::string& f, leveldb::FileLock** l) {
  leveldb::Status s = target()->LockFile(f, l);
  std::lock_guard lock(mu_);
  // Only a lock really obtained counts as an open store.
  if (s.ok()) ++locks_;
  return s;
}

leveldb::Status FaultEnv::UnlockFile(leveldb::FileLock* l) {
  {
    // The inner scope releases the mutex before the real Env is called.
    std::lock_guard lock(mu_);
    --locks_;
  }
  return target()->UnlockFile(l);
}

}  // namespace wukd::storage::testing
