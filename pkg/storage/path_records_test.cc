/*
 * Checks that reading, scanning and deleting agree on which records belong to a path. The main
 * test writes every kind for one path and single records for two others, reads them back both
 * ways, then deletes first the multipart bookkeeping and then the rest. The second test sets the
 * two ways of reading side by side on a closed store.
 */
#include "pkg/storage/path_records.h"

#include <gtest/gtest.h>

#include "lib/testutil/temp_dir.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"
#include "pkg/storage/upload_request.h"

namespace wukd::storage {
namespace {

class PathRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DB::Open(dir_ + "/db");
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
  }
  // The store is closed here, before the members are destroyed and the temporary directory goes
  // away.
  void TearDown() override { db_.reset(); }
  // Must stay declared before dir_, which is initialized from it; members are initialized in the
  // order of their declaration.
  testutil::TempDir tmp_{"wukd-pr-"};
  const std::string dir_ = tmp_.path();
  std::unique_ptr<DB> db_;
};

TEST_F(PathRecordsTest, EveryKindIsReadListedAndDeleted) {
  // Paths chosen so that a path's text looks like the rest of another key:
  // each key still belongs to one path and one kind.
  const std::string a = "/data/a.bin", b = "ID-/x", c = "INFO-";
  Batch put;
  put.Put(keyUploadState(a), "FAILED");
  put.Put(keyPercent(a), "12.5");
  put.Put(keyUploadId(a), "id-1");
  put.Put(keyUploadedSize(a), "16777216");
  put.Put(keyParts(a), "[]");
  put.Put(keyFileSize(a), "40000000");
  put.Put(keyFileSha256(a), "ab");
  put.Put(keyPartSize(a), "16777216");
  put.Put(keyUploadRequest(a), "{}");
  put.Put(keyUploadInfo(a), "{\"size\":40000000}");
  put.Put(keyUploadError(a), "Upload canceled");
  put.Put(keyUploadState(b), "ACTIVE");
  // Not valid JSON on purpose: values are passed on unparsed, so the scan must return this text as
  // it is.
  put.Put(keyUploadInfo(c), "not json");
  put.Put("STORE-KEY-SOMETHING-ELSE-/z", "x");  // a key of another form
  put.Put("other", "x");
  ASSERT_TRUE(db_->Write(put));

  PathRecords ra = ReadPathRecords(*db_, a);
  EXPECT_EQ(ra.state, "FAILED");
  EXPECT_EQ(ra.percent, "12.5");
  EXPECT_EQ(ra.uploadId, "id-1");
  EXPECT_EQ(ra.uploadedSize, "16777216");
  EXPECT_EQ(ra.parts, "[]");
  EXPECT_EQ(ra.fileSize, "40000000");
  EXPECT_EQ(ra.fileSha256, "ab");
  EXPECT_EQ(ra.partSize, "16777216");
  EXPECT_EQ(ra.request, "{}");
  EXPECT_EQ(ra.info, "{\"size\":40000000}");
  EXPECT_EQ(ra.error, "Upload canceled");
  EXPECT_TRUE(ReadPathRecords(*db_, "/nothing").empty());

  auto all = ScanPathRecords(*db_);
  ASSERT_TRUE(all) << all.error().text();
  // The paths a, b and c. Of the other two keys, one shares the common prefix but matches no kind,
  // and "other" lies outside the scanned range.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(a).error, "Upload canceled");
  EXPECT_EQ(all->at(a).fileSha256, "ab");
  EXPECT_EQ(all->at(a).partSize, "16777216");
  PathRecords rb = all->at(b);
  EXPECT_EQ(rb.state, "ACTIVE");
  EXPECT_FALSE(rb.uploadId);
  PathRecords rc = all->at(c);
  EXPECT_EQ(rc.info, "not json");
  EXPECT_FALSE(rc.state);

  Batch bookkeeping;
  DeleteMultipartRecords(bookkeeping, a);
  ASSERT_TRUE(db_->Write(bookkeeping));
  PathRecords kept = ReadPathRecords(*db_, a);
  EXPECT_FALSE(kept.uploadId || kept.parts || kept.uploadedSize || kept.fileSize ||
               kept.fileSha256);
  // Failure text, request and state are not bookkeeping, so they outlive this deletion and go only
  // with DeletePathRecords.
  EXPECT_EQ(kept.error, "Upload canceled");
  EXPECT_EQ(kept.request, "{}");
  EXPECT_TRUE(kept.state);

  Batch del;
  DeletePathRecords(del, a);
  ASSERT_TRUE(db_->Write(del));
  EXPECT_TRUE(ReadPathRecords(*db_, a).empty());
  all = ScanPathRecords(*db_);
  ASSERT_TRUE(all);
  // Only b and c are left, so deleting one path's records did not touch another's.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(db_->Get("STORE-KEY-SOMETHING-ELSE-/z").value_or(""), "x");
}

TEST_F(PathRecordsTest, ClosedStoreFailsTheScan) {
  db_->Close();
  auto all = ScanPathRecords(*db_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "leveldb: closed");
  // A failed read counts as an absent record, so an empty result does not prove that the path has
  // no records. Only the scan reports the error.
  EXPECT_TRUE(ReadPathRecords(*db_, "/a").empty());
}

}  // namespace
}  // namespace wukd::storage
