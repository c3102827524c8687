// The store under a file system that fails: writes refused by a full disk,
// tables that do not read back. The faults come from testing::FaultEnv, the
// store itself is LevelDB on the real file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/testutil/log_capture.h"
#include "lib/testutil/temp_dir.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/records.h"
#include "pkg/storage/testing/fault_env.h"

namespace wukd::storage {
namespace {

using logging::Level;
using testing::FaultEnv;

constexpr std::string_view kStatePrefix = "STORE-KEY-UPLOAD-STATE-";

// A multipart upload's bookkeeping as the engine writes it after a part:
// one batch, with parts text of about `partsBytes`.
Batch bookkeeping(const std::string& file, size_t partsBytes) {
  Batch b;
  b.Put(keyUploadId(file), "upload-of-" + file);
  b.Put(keyUploadedSize(file), "16777216");
  b.Put(keyPartSize(file), "16777216");
  b.Put(keyParts(file), std::string(partsBytes, 'p'));
  return b;
}

// The keys of `b` that read back from `db`.
int keysPresent(const DB& db, const Batch& b) {
  int n = 0;
  for (const auto& op : b.ops()) n += db.Get(op.key).has_value() ? 1 : 0;
  return n;
}

void putStates(DB& db, int count) {
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(db.Put(std::string(kStatePrefix) + "/f" + std::to_string(i),
                       std::string(200, 'A' + i % 26)));
  }
}

size_t statesIn(const DB& db) {
  auto all = db.Scan(kStatePrefix);
  return all ? all->size() : 0;
}

class StoreFaults : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"wukd-dbfault-"};
  std::string path_ = dir_.path() + "/uploader.db";
  FaultEnv env_;

  std::unique_ptr<DB> open(OpenOptions options = {}) {
    options.env = &env_;
    auto db = DB::Open(path_, options);
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : nullptr;
  }
  // The store opened again after the process ended, on a disk without faults.
  static std::unique_ptr<DB> restart(std::unique_ptr<DB>& db, const std::string& path) {
    db.reset();
    auto again = DB::Open(path);
    EXPECT_TRUE(again) << again.error().text();
    return again ? std::move(*again) : nullptr;
  }
};

TEST_F(StoreFaults, AFailedWriteReturnsItsErrorAndTheStoreTakesTheNextOnesForGood) {
  auto db = open();
  ASSERT_TRUE(db);
  putStates(*db, 3);
  testutil::LogCapture logs;
  env_.FailWritesAfter(10, /*times=*/1);  // room for part of the batch only
  Batch refused = bookkeeping("/data/a.bin", 500);
  auto st = db->Write(refused);
  ASSERT_FALSE(st) << "a refused write reads as done";
  EXPECT_TRUE(st.error().text().starts_with("IO error: " + path_ + "/")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(": No space left on device")) << st.error().text();
  EXPECT_EQ(env_.failedWrites(), 1);
  auto warns = logs.Messages(Level::kWarning);
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
  EXPECT_EQ(warns[0],
            "Write level db: " + path_ + " failed: " + st.error().text() + ", opening it again");
  // Opened again at once: the disk has room by now.
  EXPECT_TRUE(db->opened());
  EXPECT_EQ(db->Warning(), "");
  EXPECT_EQ(keysPresent(*db, refused), 0);

  Batch taken = bookkeeping("/data/b.bin", 500);
  ASSERT_TRUE(db->Write(taken));
  ASSERT_TRUE(db->Put(keyPercent("/data/b.bin"), "50"));
  // What was written after the failed write is there after a restart: the
  // log the failed write cut short is not written on.
  db = restart(db, path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(keysPresent(*db, taken), 4);
  EXPECT_EQ(db->Get(keyPercent("/data/b.bin")).value_or(""), "50");
  EXPECT_EQ(keysPresent(*db, refused), 0);
  EXPECT_EQ(statesIn(*db), 3u);
  EXPECT_TRUE(logs.Messages(Level::kError).empty());
}

TEST_F(StoreFaults, AFullDiskKeepsTheStoreClosedUntilAWriteAfterThePauseFindsRoom) {
  const auto pause = std::chrono::milliseconds(50);
  auto db = open({.reopenPause = pause});
  ASSERT_TRUE(db);
  putStates(*db, 3);
  testutil::LogCapture logs;
  env_.FailWritesAfter(0);  // full, and it stays full
  auto st = db->Write(bookkeeping("/data/a.bin", 100));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().ends_with(": No space left on device")) << st.error().text();
  // The store could not be opened again (a new log needs room): states are
  // kept in memory, and the upload list says so.
  EXPECT_FALSE(db->opened());
  const std::string warning = "The upload store " + path_ + " refused a write (" +
                              st.error().text() +
                              "): upload states are kept in memory only until it takes writes "
                              "again";
  EXPECT_EQ(db->Warning(), warning);
  auto errors = logs.Messages(Level::kError);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].starts_with("Open level db: " + path_ + " failed: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(", upload states are kept in memory")) << errors[0];

  // Before the pause is over nothing tries the disk; after it, a write does,
  // and fails as closed while the disk is still full.
  EXPECT_EQ(db->Put("k", "v").error().text(), "leveldb: closed");
  EXPECT_EQ(db->Get(std::string(kStatePrefix) + "/f0").error().text(), "leveldb: closed");
  std::this_thread::sleep_for(pause * 2);
  int failedBefore = env_.failedWrites();
  EXPECT_EQ(db->Write(bookkeeping("/data/a.bin", 100)).error().text(), "leveldb: closed");
  EXPECT_GT(env_.failedWrites(), failedBefore);  // it did try
  EXPECT_EQ(db->Warning(), warning);

  env_.Heal();
  std::this_thread::sleep_for(pause * 2);
  Batch taken = bookkeeping("/data/b.bin", 100);
  ASSERT_TRUE(db->Write(taken));
  EXPECT_TRUE(db->opened());
  EXPECT_EQ(db->Warning(), "");
  EXPECT_TRUE(logs.Has(Level::kInfo, "Level db: " + path_ + " takes writes again"));
  EXPECT_EQ(statesIn(*db), 3u);
  db = restart(db, path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(keysPresent(*db, taken), 4);
  EXPECT_EQ(keysPresent(*db, bookkeeping("/data/a.bin", 100)), 0);
  EXPECT_EQ(statesIn(*db), 3u);
}

// A batch is one record of LevelDB's log; a write cut anywhere in it leaves
// none of its records, in the open store and after a restart. The large
// batch spans several of the log's 32 KiB blocks.
TEST_F(StoreFaults, AWriteCutShortLeavesNoneOfItsBatch) {
  for (size_t partsBytes : {size_t{300}, size_t{100'000}}) {
    const Batch batch = bookkeeping("/data/a.bin", partsBytes);
    // The bytes the batch takes in the log, written once without a fault
    // after the same records (LevelDB writes the same bytes every time).
    uint64_t size = 0;
    {
      testutil::TempDir scratch("wukd-dbfault-");
      FaultEnv env;
      auto db = DB::Open(scratch.path() + "/uploader.db", {.env = &env});
      ASSERT_TRUE(db);
      putStates(**db, 3);
      uint64_t before = env.bytesWritten();
      ASSERT_TRUE((*db)->Write(batch));
      size = env.bytesWritten() - before;
    }
    ASSERT_GT(size, partsBytes);
    for (uint64_t cut : {uint64_t{0}, uint64_t{7}, size / 4, size / 2, size * 3 / 4, size - 1}) {
      SCOPED_TRACE(::testing::Message()
                   << partsBytes << " bytes of parts, cut after " << cut << " of " << size);
      testutil::TempDir dir("wukd-dbfault-");
      std::string path = dir.path() + "/uploader.db";
      FaultEnv env;
      auto opened = DB::Open(path, {.env = &env});
      ASSERT_TRUE(opened);
      std::unique_ptr<DB> db = std::move(*opened);
      putStates(*db, 3);
      env.FailWritesAfter(cut, /*times=*/1);
      ASSERT_FALSE(db->Write(batch));
      EXPECT_EQ(env.failedWrites(), 1);
      ASSERT_TRUE(db->opened());
      EXPECT_EQ(keysPresent(*db, batch), 0);
      EXPECT_EQ(statesIn(*db), 3u);
      db = restart(db, path);
      ASSERT_TRUE(db);
      EXPECT_EQ(keysPresent(*db, batch), 0);
      EXPECT_EQ(statesIn(*db), 3u);
    }
  }
}

// A read that fails repairs the store once; when reads still fail, the store
// is closed for good (until the next start) and says why.
TEST_F(StoreFaults, AStoreStillUnreadableAfterItsOneRepairIsClosedAndSaysWhy) {
  struct Case {
    const char* what;
    // Turns the faults on; the store's next read fails.
    std::function<void(FaultEnv&, DB&)> fault;
    bool recordsKept;  // on the disk, for the next start
  } cases[] = {
      {"damage the repair does not see",
       [](FaultEnv& env, DB&) { env.FailTableReads(FaultEnv::kForever, /*whileOpen=*/true); },
       true},
      {"a disk that fails the repair's writes too",
       [](FaultEnv& env, DB&) {
         env.FailTableReads();
         env.FailWritesAfter(0);
       },
       false},
      {"a table that fails again after the one repair",
       [](FaultEnv& env, DB& db) {
         env.FailTableReads(/*times=*/1);
         auto one = db.Get(std::string(kStatePrefix) + "/f7");  // fails, repairs, reads
         EXPECT_EQ(one.value_or(""), std::string(200, 'A' + 7));
         EXPECT_EQ(db.Warning(), "");
         EXPECT_TRUE(db.opened());
         env.FailTableReads();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir("wukd-dbfault-");
    std::string path = dir.path() + "/uploader.db";
    FaultEnv env;
    {
      // Records in a table: a reopening moves the log into one.
      auto first = DB::Open(path, {.env = &env});
      ASSERT_TRUE(first);
      putStates(**first, 300);
    }
    auto opened = DB::Open(path, {.env = &env});
    ASSERT_TRUE(opened);
    std::unique_ptr<DB> db = std::move(*opened);
    testutil::LogCapture logs;
    c.fault(env, *db);

    auto read = db->Scan(kStatePrefix);
    ASSERT_FALSE(read) << "read " << read->size() << " records";
    EXPECT_TRUE(read.error().text().starts_with("IO error: " + path + "/")) << read.error().text();
    EXPECT_TRUE(read.error().text().ends_with(": Input/output error")) << read.error().text();
    EXPECT_FALSE(db->opened());
    const std::string warning = "The upload store " + path + " is unreadable (" +
                                read.error().text() +
                                "): upload states are kept in memory only and are lost at a "
                                "restart";
    EXPECT_EQ(db->Warning(), warning);

    // One repair, whatever came of it.
    auto warns = logs.Messages(Level::kWarning);
    EXPECT_EQ(std::count_if(warns.begin(), warns.end(),
                            [&](const std::string& m) {
                              return m.starts_with("Read level db: " + path + " failed: ");
                            }),
              1)
        << ::testing::PrintToString(warns);
    int repairs = 0;
    for (const auto& line : logs.Lines()) {
      if (line.message == "Repair level db: " + path + " done" ||
          line.message.starts_with("Repair level db: " + path + " failed: ")) {
        ++repairs;
      }
    }
    EXPECT_EQ(repairs, 1) << ::testing::PrintToString(logs.Texts());
    auto errors = logs.Messages(Level::kError);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& m) {
      return m.starts_with("Level db: " + path + " stays unreadable: ") &&
             m.ends_with(", upload states are kept in memory");
    })) << ::testing::PrintToString(errors);

    // Closed also once the disk reads again: nothing opens it before the
    // next start.
    env.Heal();
    EXPECT_EQ(db->Get(std::string(kStatePrefix) + "/f1").error().text(), "leveldb: closed");
    EXPECT_EQ(db->Put("k", "v").error().text(), "leveldb: closed");
    EXPECT_EQ(db->Write(bookkeeping("/data/a.bin", 10)).error().text(), "leveldb: closed");
    EXPECT_EQ(db->Scan(kStatePrefix).error().text(), "leveldb: closed");
    EXPECT_EQ(db->Visit(kStatePrefix, "", [](std::string_view, std::string_view) { return true; })
                  .error()
                  .text(),
              "leveldb: closed");
    EXPECT_EQ(db->Warning(), warning);

    if (c.recordsKept) {
      db = restart(db, path);
      ASSERT_TRUE(db);
      EXPECT_EQ(statesIn(*db), 300u);
    }
  }
}

}  // namespace
}  // namespace wukd::storage
