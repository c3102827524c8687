// The upload list's word on the store (StoreWarning, which the API's list
// and watch pass on): empty while the store works, why states are kept in
// memory once a read finds it unreadable even after its one repair.
#include <gtest/gtest.h>

#include <string>

#include "pkg/manager/testing/upload_fixture.h"
#include "pkg/storage/testing/fault_env.h"
#include "pkg/storage/upload_info.h"

namespace wukd::manager {
namespace {

using storage::testing::FaultEnv;

class StoreWarning : public testing::UploadFixture {
 protected:
  void TearDown() override {
    UploadFixture::TearDown();
    db_.reset();  // before the Env it reads through
  }
  FaultEnv env_;
};

TEST_F(StoreWarning, TheListSaysWhenTheStoreStaysUnreadableAfterItsRepair) {
  const std::string path = dir_ + "/faulty/uploader.db";
  const int64_t now = storage::UnixNano(std::chrono::system_clock::now());
  {
    auto first = storage::DB::Open(path, {.env = &env_});
    ASSERT_TRUE(first);
    for (int i = 0; i < 300; ++i) {
      const std::string file = "/data/f" + std::to_string(i);
      storage::Batch b;
      b.Put(storage::keyUploadState(file), "ACTIVE");
      b.Put(storage::keyUploadInfo(file),
            storage::EncodeUploadInfo({"warehouses/w/projects/p/records/r" + std::to_string(i), "f",
                                       "storage://b/f" + std::to_string(i), 5,
                                       now - i * 1000000000LL, now - i * 1000000000LL + 1}));
      ASSERT_TRUE((*first)->Write(b));
    }
  }
  // The manager on that store, its records in a table (the reopening moves
  // them there), whose reads fail from now on where the repair cannot see.
  manager_->WaitIdle();
  manager_.reset();
  db_->Close();
  auto reopened = storage::DB::Open(path, {.env = &env_});
  ASSERT_TRUE(reopened);
  db_ = std::move(*reopened);
  env_.FailTableReads(FaultEnv::kForever, /*whileOpen=*/true);
  manager_ = newManager();
  EXPECT_EQ(manager_->StoreWarning(), "");

  // The list's read (or the pruner's at start, whichever comes first) finds
  // the store unreadable.
  manager_->ListUploadsPage({.pageSize = 100});
  const std::string warning = manager_->StoreWarning();
  EXPECT_TRUE(warning.starts_with("The upload store " + path + " is unreadable (IO error: "))
      << warning;
  EXPECT_TRUE(warning.ends_with(
      ": Input/output error): upload states are kept in memory only and are lost at a restart"))
      << warning;
  EXPECT_FALSE(db_->opened());
  EXPECT_GT(env_.failedReads(), 0);
  // The list goes on without the store: what runs, nothing recorded.
  EXPECT_TRUE(manager_->ListUploadsPage({.pageSize = 100}).uploads.empty());
  EXPECT_EQ(manager_->StoreWarning(), warning);
}

}  // namespace
}  // namespace wukd::manager
