// Retention: a pass drops the records of uploads that ended before the
// cutoff and keeps those of uploads that run, that the next start resumes,
// and that hold a multipart upload open at the store; the manager runs a
// pass when it starts.
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/manager/testing/upload_fixture.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/upload_index.h"
#include "pkg/storage/upload_info.h"
#include "pkg/storage/upload_request.h"

namespace wukd::manager {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

int64_t ns(Clock::time_point t) { return storage::UnixNano(t); }

class Retention : public testing::UploadFixture {
 protected:
  void recordEnded(const std::string& path, Clock::time_point end, bool failed = false) {
    storage::Batch b;
    b.Put(storage::keyUploadState(path), failed ? "FAILED" : "ACTIVE");
    b.Put(storage::keyPercent(path), "100");
    b.Put(storage::keyUploadInfo(path),
          storage::EncodeUploadInfo({"r", "f", "storage://b/k", 5, ns(end - 1s), ns(end)}));
    if (failed) b.Put(storage::keyUploadError(path), "boom");
    ASSERT_TRUE(db_->Write(b));
  }
  bool listed(const std::string& path) {
    return !manager_->ListUploadsPage({.paths = {path}}).uploads.empty();
  }
  bool anyRecord(const std::string& path) {
    if (!storage::ReadPathRecords(*db_, path).empty()) return true;
    bool indexed = false;
    EXPECT_TRUE(
        db_->Visit(storage::kNewestIndexPrefix, "", [&](std::string_view key, std::string_view) {
          indexed = indexed || storage::ParseIndexKey(key)->absPath == path;
          return true;
        }));
    return indexed;
  }
};

TEST_F(Retention, OldEndedRecordsGoTheOthersStay) {
  const auto now = Clock::now();
  recordEnded("/old/active", now - 40 * 24h);
  recordEnded("/old/failed", now - 31 * 24h, /*failed=*/true);
  recordEnded("/young", now - 29 * 24h);
  // Old, but the next start resumes it.
  recordEnded("/old/accepted", now - 40 * 24h);
  ASSERT_TRUE(db_->Put(storage::keyUploadRequest("/old/accepted"), "{}"));
  // Old and failed, but its multipart upload is still open at the store.
  recordEnded("/old/multipart", now - 40 * 24h, /*failed=*/true);
  ASSERT_TRUE(db_->Put(storage::keyUploadId("/old/multipart"), "2~id"));
  // Running now (its info says it started long ago: a resumed upload keeps
  // its start).
  std::string running = makeFile("running.bin", 300000, 4);
  s3_->CloseGate();
  ASSERT_TRUE(manager_->FPutObject(s3_, running, {"bkt", "run"}, shaOf(running), {}));
  s3_->WaitForWaiters(1);
  storage::UploadInfoRecord info{"r", "f", "storage://b/k", 300000, ns(now - 50 * 24h), 0};
  ASSERT_TRUE(db_->Put(storage::keyUploadInfo(running), storage::EncodeUploadInfo(info)));
  // A record of an older daemon: no time at all. Indexed now, it is young.
  ASSERT_TRUE(db_->Put(storage::keyUploadState("/undated"), "ACTIVE"));

  EXPECT_EQ(manager_->PruneRecords(now - 30 * 24h), 2);
  EXPECT_FALSE(anyRecord("/old/active"));
  EXPECT_FALSE(anyRecord("/old/failed"));
  EXPECT_FALSE(listed("/old/active"));
  for (const std::string& kept :
       {std::string("/young"), std::string("/old/accepted"), std::string("/old/multipart"), running,
        std::string("/undated")}) {
    EXPECT_TRUE(listed(kept)) << kept;
  }
  // Undated records go once they have been known for longer than the cutoff.
  EXPECT_EQ(manager_->PruneRecords(now + 1h), 2);  // "/young" and "/undated"
  EXPECT_TRUE(listed(running));
  s3_->OpenGate();
  manager_->WaitIdle();
}

TEST_F(Retention, AnUploadThatEndedAfterTheWalkReadTheIndexStays) {
  // The index still tells the age the walk saw (its start long ago, as a
  // resume at start keeps it); the info record tells that it ended just now,
  // as a resume whose file is gone does while the pass runs.
  const auto now = Clock::now();
  const std::string path = "/resumed/gone";
  recordEnded(path, now);
  storage::UploadInfoRecord info{"r", "f", "storage://b/k", 5, ns(now - 40 * 24h), ns(now)};
  ASSERT_TRUE(db_->Put(storage::keyUploadInfo(path), storage::EncodeUploadInfo(info)));
  ASSERT_TRUE(db_->Put(storage::keyNewestIndex({ns(now - 40 * 24h), path}),
                       storage::IndexAgeText(ns(now - 40 * 24h))));

  EXPECT_EQ(manager_->PruneRecords(now - 30 * 24h), 0);
  EXPECT_TRUE(listed(path));
}

class RetentionAtStart : public Retention {
 protected:
  ManagerOptions managerOptions() override { return {.recordRetention = 24h * 30}; }
};

TEST_F(RetentionAtStart, TheManagerPrunesWhenItStarts) {
  recordEnded("/old", Clock::now() - 31 * 24h);
  recordEnded("/young", Clock::now() - 1h);
  manager_->Shutdown();
  manager_ = newManager();
  const std::string line = "Pruned the records of 1 uploads that ended more than 30d ago";
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!logs_.Has(logging::Level::kInfo, line) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logs_.Has(logging::Level::kInfo, line));
  EXPECT_FALSE(anyRecord("/old"));
  EXPECT_TRUE(listed("/young"));
}

}  // namespace
}  // namespace wukd::manager
