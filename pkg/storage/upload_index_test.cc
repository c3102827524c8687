/*
 * Checks the newest-first index of uploads at two levels. The first tests use only the key and
 * page token functions, without a store. The rest write upload records to a real database in a
 * temporary directory, read the index back with indexed() and mostly compare the whole list, so
 * that a stale or doubled entry shows as well as a missing one. One of them writes through LevelDB
 * directly, to give DB::Open records that have no index yet.
 */
#include "pkg/storage/upload_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "leveldb/db.h"
#include "lib/testutil/temp_dir.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"

namespace wukd::storage {
namespace {

// The index entries of the store, in key order: the list's order.
std::vector<ListPosition> indexed(const DB& db) {
  std::vector<ListPosition> out;
  auto st = db.Visit(kNewestIndexPrefix, "", [&](std::string_view key, std::string_view) {
    auto at = ParseIndexKey(key);
    EXPECT_TRUE(at) << key;
    if (at) out.push_back(*at);
    return true;
  });
  EXPECT_TRUE(st);
  return out;
}

std::string info(int64_t start, int64_t end = 0) {
  return EncodeUploadInfo({"r", "f", "storage://b/k", 10, start, end});
}

TEST(UploadIndexTest, KeysOrderNewestFirstUndatedLastByPath) {
  std::vector<ListPosition> want = {
      {2000, "/b"}, {2000, "/c"}, {1000, "/a"}, {1, "/z"}, {0, "/a"}, {0, "/b"}};
  // Comparing neighbours is enough, as string order is transitive. At equal times the path
  // decides, /b before /c at 2000, and time 0 sorts after time 1.
  for (size_t i = 1; i < want.size(); ++i) {
    EXPECT_LT(keyNewestIndex(want[i - 1]), keyNewestIndex(want[i])) << i;
  }
  for (const auto& at : want) {
    EXPECT_EQ(ParseIndexKey(keyNewestIndex(at)), at);
    EXPECT_EQ(DecodePageToken(EncodePageToken(at)).value(), at);
  }
  // Paths of any bytes come back as they were.
  ListPosition odd{5, std::string("/x\0y\xff", 5)};
  // The explicit length 5 keeps the NUL and the two bytes after it; taken as a C string, the path
  // would end at /x.
  EXPECT_EQ(DecodePageToken(EncodePageToken(odd)).value(), odd);
}

TEST(UploadIndexTest, TokensNotMadeHereAreInvalidArgument) {
  // The last case is a real token with one character added: a valid beginning is not enough.
  for (const std::string& bad : std::vector<std::string>{"", "zz", "abc", "00", "ff", std::string(32, 'g'),
                          EncodePageToken({1, "/a"}) + "0"}) {
    auto at = DecodePageToken(bad);
    ASSERT_FALSE(at) << bad;
    EXPECT_EQ(at.error().code(), base::Code::kInvalidArgument);
    EXPECT_EQ(at.error().text(), "invalid page_token");
  }
}

class IndexedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    // LevelDB locks an open store's directory, so the old handle must go before the same path is
    // opened again.
    db_.reset();
    auto opened = DB::Open(dir_);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
  }
  // The order matters: dir_ is built from tmp_, and db_, declared last, is destroyed first, which
  // closes the store before tmp_ goes.
  testutil::TempDir tmp_{"wukd-index-"};
  const std::string dir_ = tmp_.path() + "/db";
  std::unique_ptr<DB> db_;
};

TEST_F(IndexedStoreTest, InfoWritesKeepOneEntryPerPath) {
  ASSERT_TRUE(db_->Put(keyUploadInfo("/a"), info(100)));
  Batch b;
  // The state comes first, with no info for /b yet; the info later in the same batch must still
  // leave one dated entry.
  b.Put(keyUploadState("/b"), "TRANSMITTING");
  b.Put(keyUploadInfo("/b"), info(200));
  ASSERT_TRUE(db_->Write(b));
  EXPECT_EQ(indexed(*db_), (std::vector<ListPosition>{{200, "/b"}, {100, "/a"}}));

  // The end keeps the entry where it is and dates it by the end.
  ASSERT_TRUE(db_->Put(keyUploadInfo("/a"), info(100, 150)));
  EXPECT_EQ(db_->Get(keyNewestIndex({100, "/a"})).value(), "150");
  // A new upload of the path moves it to the front.
  ASSERT_TRUE(db_->Put(keyUploadInfo("/a"), info(300)));
  EXPECT_EQ(indexed(*db_), (std::vector<ListPosition>{{300, "/a"}, {200, "/b"}}));
  // Two puts in one batch leave the last one's entry.
  Batch twice;
  twice.Put(keyUploadInfo("/b"), info(400));
  // This put has to replace the entry for 400 from the same batch, not just the stored one for
  // 200.
  twice.Put(keyUploadInfo("/b"), info(500));
  ASSERT_TRUE(db_->Write(twice));
  EXPECT_EQ(indexed(*db_), (std::vector<ListPosition>{{500, "/b"}, {300, "/a"}}));

  Batch drop;
  // A state alone is indexed at time 0, so deleting both records in one batch must not leave such
  // an entry for /a.
  drop.Delete(keyUploadInfo("/a"));
  drop.Delete(keyUploadState("/a"));
  ASSERT_TRUE(db_->Write(drop));
  EXPECT_EQ(indexed(*db_), (std::vector<ListPosition>{{500, "/b"}}));
}

TEST_F(IndexedStoreTest, StateWithoutInfoIsIndexedUndatedUntilInfoComes) {
  ASSERT_TRUE(db_->Put(keyUploadState("/old"), "ACTIVE"));
  ASSERT_TRUE(db_->Put(keyUploadState("/old"), "FAILED"));  // no second entry
  EXPECT_EQ(indexed(*db_), (std::vector<ListPosition>{{0, "/old"}}));
  // The dated entry has a different key, so the one at time 0 has to be removed; it is not
  // overwritten.
  ASSERT_TRUE(db_->Put(keyUploadInfo("/old"), info(7)));
  EXPECT_EQ(indexed(*db_), (std::vector<ListPosition>{{7, "/old"}}));
  // Records of other kinds never touch the index.
  ASSERT_TRUE(db_->Put(keyPercent("/p"), "5"));
  EXPECT_EQ(indexed(*db_).size(), 1u);
}

TEST_F(IndexedStoreTest, AStoreWrittenWithoutTheIndexIsIndexedAtOpen) {
  db_.reset();
  {
    // The records as a daemon without the index wrote them.
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, dir_ + "2", &raw).ok());
    // Closes the raw store at the end of the block, which frees LevelDB's lock for DB::Open below.
    std::unique_ptr<leveldb::DB> old(raw);
    leveldb::WriteOptions w;
    ASSERT_TRUE(old->Put(w, keyUploadState("/new"), "ACTIVE").ok());
    ASSERT_TRUE(old->Put(w, keyUploadInfo("/new"), info(900, 950)).ok());
    ASSERT_TRUE(old->Put(w, keyUploadState("/older"), "FAILED").ok());
    ASSERT_TRUE(old->Put(w, keyUploadInfo("/older"), info(800)).ok());
    ASSERT_TRUE(old->Put(w, keyUploadState("/undated"), "ACTIVE").ok());
    ASSERT_TRUE(old->Put(w, keyPercent("/undated"), "100").ok());
  }
  auto opened = DB::Open(dir_ + "2");
  ASSERT_TRUE(opened) << opened.error().text();
  auto want = std::vector<ListPosition>{{900, "/new"}, {800, "/older"}, {0, "/undated"}};
  EXPECT_EQ(indexed(**opened), want);
  EXPECT_EQ((*opened)->Get(keyNewestIndex({900, "/new"})).value(), "950");
  EXPECT_TRUE((*opened)->Get(kNewestIndexVersionKey));
  // Once indexed, a later open leaves the index as it is.
  opened->reset();
  auto again = DB::Open(dir_ + "2");
  ASSERT_TRUE(again);
  EXPECT_EQ(indexed(**again), want);
}

TEST_F(IndexedStoreTest, VisitStartsAtFromAndStopsWhenAsked) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(db_->Put(keyUploadInfo("/f" + std::to_string(i)), info(i * 10)));
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(db_->Visit(kNewestIndexPrefix, keyNewestIndex({30, "/f3"}),
                         [&](std::string_view key, std::string_view) {
                           seen.push_back(ParseIndexKey(key)->absPath);
                           // The order is /f5 to /f1, so the visit begins at /f3, the start
                           // included. After /f2 the size is 2 and the callback returns false: /f2
                           // is kept, /f1 is not visited.
                           return seen.size() < 2;
                         }));
  EXPECT_EQ(seen, (std::vector<std::string>{"/f3", "/f2"}));
}

}  // namespace
}  // namespace wukd::storage
