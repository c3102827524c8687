// The upload list a page at a time: pages that walk every upload once in the
// list's order whatever the page size, a running upload in its place, the
// filter by path, and index entries the records no longer agree with.
#include <gtest/gtest.h>

#include <set>

#include "pkg/manager/testing/upload_fixture.h"
#include "pkg/storage/upload_index.h"
#include "pkg/storage/upload_info.h"

namespace wukd::manager {
namespace {

using veltora::wukd::v1alpha1::enums::UploadStateEnum;

const int64_t kNow = storage::UnixNano(std::chrono::system_clock::now());

class Listing : public testing::UploadFixture {
 protected:
  // An ended upload as the store records it.
  void recordEnded(const std::string& path, int64_t start) {
    storage::Batch b;
    b.Put(storage::keyUploadState(path), "ACTIVE");
    b.Put(storage::keyUploadInfo(path),
          storage::EncodeUploadInfo({"r", "f", "storage://b/k", 5, start, start + 1}));
    ASSERT_TRUE(db_->Write(b));
  }
  std::vector<std::string> walk(ListQuery q, int* pages = nullptr) {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
      UploadPage page = manager_->ListUploadsPage(q);
      EXPECT_LE(page.uploads.size(), static_cast<size_t>(q.pageSize ? q.pageSize : 100));
      for (const auto& s : page.uploads) out.push_back(s.path);
      if (!page.more) {
        if (pages) *pages = n;
        return out;
      }
      EXPECT_FALSE(page.uploads.empty());
      if (page.uploads.empty()) return out;
      q.after = PositionOf(page.uploads.back());
    }
  }
};

TEST_F(Listing, PagesWalkEveryUploadOnceNewestFirst) {
  std::vector<std::string> want;
  // 250 ended uploads, newest first, two of them started at the same time.
  for (int i = 0; i < 250; ++i) {
    std::string path = "/data/f" + std::to_string(1000 + i);
    recordEnded(path, kNow - (i == 1 ? 0 : i) * 1000000000LL);
    want.push_back(path);
  }
  std::swap(want[0], want[1]);  // the same start: by path ("/data/f1000" < "/data/f1001")
  std::sort(want.begin(), want.begin() + 2);
  // Records of an older daemon without any time: last, by path.
  ASSERT_TRUE(db_->Put(storage::keyUploadState("/old/b"), "FAILED"));
  ASSERT_TRUE(db_->Put(storage::keyUploadState("/old/a"), "ACTIVE"));
  want.push_back("/old/a");
  want.push_back("/old/b");

  // A running upload is the newest.
  std::string running = makeFile("running.bin", 300000, 3);
  s3_->CloseGate();
  ASSERT_TRUE(manager_->FPutObject(s3_, running, {"bkt", "run"}, shaOf(running), {}));
  s3_->WaitForWaiters(1);
  want.insert(want.begin(), running);

  for (int size : {1, 7, 100, 1000}) {
    SCOPED_TRACE(size);
    int pages = 0;
    EXPECT_EQ(walk({.pageSize = size}, &pages), want);
    EXPECT_EQ(pages, (static_cast<int>(want.size()) + size - 1) / size);
  }
  auto first = manager_->ListUploadsPage({});
  ASSERT_EQ(first.uploads.size(), 100u);
  EXPECT_TRUE(first.more);
  EXPECT_TRUE(first.uploads[0].running);
  EXPECT_EQ(first.uploads[0].state, UploadStateEnum::TRANSMITTING);
  // Page sizes beyond the most are capped.
  EXPECT_EQ(manager_->ListUploadsPage({.pageSize = 5000}).uploads.size(),
            static_cast<size_t>(std::min<int>(want.size(), kMaxListPageSize)));
  s3_->OpenGate();
  manager_->WaitIdle();
  // Ended, it keeps its place: its start did not change.
  EXPECT_EQ(walk({.pageSize = 50}), want);
  EXPECT_EQ(manager_->ListUploads().size(), want.size());
}

TEST_F(Listing, FilterByPathPagesToo) {
  recordEnded("/a", kNow - 3000);
  recordEnded("/b", kNow - 2000);
  recordEnded("/c", kNow - 1000);
  EXPECT_EQ(walk({.paths = {"/a", "/nothing", "/c", "/a"}}),
            (std::vector<std::string>{"/c", "/a"}));
  int pages = 0;
  EXPECT_EQ(walk({.paths = {"/a", "/b", "/c"}, .pageSize = 2}, &pages),
            (std::vector<std::string>{"/c", "/b", "/a"}));
  EXPECT_EQ(pages, 2);
  EXPECT_TRUE(manager_->ListUploadsPage({.paths = {"/nothing"}}).uploads.empty());
}

TEST_F(Listing, EntriesTheRecordsNoLongerAgreeWithAreSkipped) {
  recordEnded("/kept", kNow - 1000);
  recordEnded("/moved", kNow - 2000);
  // Entries a write that failed half way (or an older daemon) could leave:
  // one for a time the path's info record does not have, one for a path
  // with no records at all.
  ASSERT_TRUE(db_->Put(storage::keyNewestIndex({kNow, "/moved"}), "1"));
  ASSERT_TRUE(db_->Put(storage::keyNewestIndex({kNow, "/gone"}), "1"));
  EXPECT_EQ(walk({.pageSize = 1}), (std::vector<std::string>{"/kept", "/moved"}));
}

}  // namespace
}  // namespace wukd::manager
