// Test double of the file system under a store: LevelDB's Env over the
// system's, with faults a test turns on and off while the store is open.
//
//   testing::FaultEnv env;
//   auto db = DB::Open(path, {.env = &env});
//   env.FailWritesAfter(100, 1);  // the write crossing 100 more bytes takes its
//                                 // first part, then fails as on a full disk
//   env.FailTableReads();         // every read of a table fails (EIO)
//   env.Heal();
//
// Writes fail as write(2) does on a full disk: the write that runs out of
// room takes the bytes that fit and reports "No space left on device";
// opening or creating a file still works. Table reads (.ldb, .sst) fail with
// "Input/output error", as a bad sector reads.
//
// Thread-safety: every member may be called from any thread (LevelDB reads
// and writes from its compaction thread too).
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "leveldb/env.h"

namespace wukd::storage::testing {

class FaultEnv : public leveldb::EnvWrapper {
 public:
  static constexpr int kForever = std::numeric_limits<int>::max();

  FaultEnv() : EnvWrapper(leveldb::Env::Default()) {}

  // From now on, once `bytes` more bytes were written, `times` writes fail;
  // later ones work again.
  void FailWritesAfter(uint64_t bytes, int times = kForever);
  // The next `times` reads of table files fail. `whileOpen`: only while a
  // store holds the directory's lock, so that LevelDB's repair, which works
  // on a closed store, reads the tables well: damage it cannot see.
  void FailTableReads(int times = kForever, bool whileOpen = false);
  // No more faults.
  void Heal();

  // Bytes written through this Env so far (faults or not).
  uint64_t bytesWritten() const;
  int failedWrites() const;
  int failedReads() const;

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override;
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override;
  leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override;
  leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override;
  leveldb::Status UnlockFile(leveldb::FileLock* l) override;

  // Called by the files this Env hands out.
  // How many of `size` bytes may be written now; fewer means the write fails.
  size_t room(size_t size);
  bool readFails();

 private:
  mutable std::mutex mu_;
  uint64_t written_ = 0;
  uint64_t writeBudget_ = 0;
  int writeFaults_ = 0;  // failing writes left once the budget is spent
  int readFaults_ = 0;
  bool readFaultsWhileOpen_ = false;
  int locks_ = 0;
  int failedWrites_ = 0;
  int failedReads_ = 0;
};

}  // namespace wukd::storage::testing
