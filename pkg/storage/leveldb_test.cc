#include "pkg/storage/leveldb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "lib/base/path.h"
#include "lib/base/user.h"
#include "lib/testutil/log_capture.h"
#include "lib/testutil/temp_dir.h"

namespace wukd::storage {
namespace {

namespace fs = std::filesystem;

// A fresh directory of its own for each test.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("wukd-db-") {}
};

TEST(DB, OpenCreatesParentsAndReadsBack) {
  TempDir dir;
  std::string path = dir.path() + "/a/b/uploader.db";
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE((*db)->opened());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  auto missing = (*db)->Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "leveldb: not found");

  ASSERT_TRUE((*db)->Put("k", "v"));
  EXPECT_EQ((*db)->Get("k").value_or(""), "v");
  // Values are byte strings: an embedded NUL survives.
  ASSERT_TRUE((*db)->Put("bin", std::string_view("a\0b", 3)));
  EXPECT_EQ((*db)->Get("bin").value_or(""), std::string("a\0b", 3));
}

TEST(DB, BatchAppliesInOrder) {
  TempDir dir;
  auto db = DB::Open(dir.path() + "/s.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Put("gone", "x"));
  Batch b;
  b.Put("a", "1");
  b.Put("a", "2");  // later records win
  b.Delete("gone");
  b.Put("c", "3");
  ASSERT_TRUE((*db)->Write(b));
  EXPECT_EQ((*db)->Get("a").value_or(""), "2");
  EXPECT_EQ((*db)->Get("c").value_or(""), "3");
  EXPECT_FALSE((*db)->Get("gone"));
}

TEST(DB, ReopenKeepsRecords) {
  TempDir dir;
  {
    auto db = DB::Open(dir.path() + "/s.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Put("k", "kept"));
  }
  auto db = DB::Open(dir.path() + "/s.db");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->Get("k").value_or(""), "kept");
}

TEST(DB, UnopenedStoreFailsEveryOperation) {
  DB db;
  EXPECT_FALSE(db.opened());
  EXPECT_EQ(db.Get("k").error().text(), "leveldb: closed");
  EXPECT_EQ(db.Put("k", "v").error().text(), "leveldb: closed");
  Batch b;
  b.Put("k", "v");
  EXPECT_EQ(db.Write(b).error().text(), "leveldb: closed");
}

TEST(OpenDBAt, LogsPathAndServesTheHandle) {
  TempDir dir;
  testutil::LogCapture logs;
  std::string path = dir.path() + "/x/uploader.db";
  OpenDBAt(path);
  EXPECT_TRUE(logs.Has(logging::Level::kInfo, "DB file path: " + path));
  ASSERT_TRUE(db().opened());
  ASSERT_TRUE(db().Put("k", "v"));
  EXPECT_EQ(db().Get("k").value_or(""), "v");
}

TEST(OpenDBAt, LockedStoreLeavesAnUnopenedHandle) {
  TempDir dir;
  std::string path = dir.path() + "/uploader.db";
  auto holder = DB::Open(path);  // holds the store's lock
  ASSERT_TRUE(holder);
  testutil::LogCapture logs;
  OpenDBAt(path);
  EXPECT_FALSE(db().opened());
  auto errors = logs.Messages(logging::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Open level db: " + path + " failed: ")) << errors[0];
  EXPECT_EQ(db().Get("k").error().text(), "leveldb: closed");
}

TEST(OpenDBAt, UncreatableDirectoryLeavesAnUnopenedHandle) {
  TempDir dir;
  std::string file = dir.path() + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  testutil::LogCapture logs;
  OpenDBAt(file + "/db");
  EXPECT_FALSE(db().opened());
  EXPECT_EQ(logs.Messages(logging::Level::kError).size(), 1u);
}

TEST(DB, ScanReadsOnePrefixInKeyOrder) {
  TempDir dir;
  auto db = DB::Open(dir.path() + "/s.db");
  ASSERT_TRUE(db);
  for (const char* k : {"P-b", "P-a", "Q-a", "P", "O-z"}) ASSERT_TRUE((*db)->Put(k, k));
  auto got = (*db)->Scan("P-");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (std::vector<std::pair<std::string, std::string>>{{"P-a", "P-a"}, {"P-b", "P-b"}}));
  EXPECT_TRUE((*db)->Scan("none")->empty());
  EXPECT_EQ(DB().Scan("P-").error().text(), "leveldb: closed");
}

TEST(DB, CloseReleasesTheStore) {
  TempDir dir;
  std::string path = dir.path() + "/s.db";
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Put("k", "v"));
  (*db)->Close();
  EXPECT_FALSE((*db)->opened());
  EXPECT_EQ((*db)->Get("k").error().text(), "leveldb: closed");
  EXPECT_EQ((*db)->Put("k", "w").error().text(), "leveldb: closed");
  // The lock is gone: the store opens again, with its records.
  auto again = DB::Open(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Get("k").value_or(""), "v");
}

TEST(OpenDBAt, SamePathAgainAndCloseDB) {
  TempDir dir;
  std::string path = dir.path() + "/uploader.db";
  OpenDBAt(path);
  ASSERT_TRUE(db().Put("k", "v"));
  OpenDBAt(path);  // lets go of the store before opening it again
  ASSERT_TRUE(db().opened());
  EXPECT_EQ(db().Get("k").value_or(""), "v");
  CloseDB();
  EXPECT_FALSE(db().opened());
  EXPECT_EQ(db().Get("k").error().text(), "leveldb: closed");
  EXPECT_TRUE(DB::Open(path));
}

// Damage done to a store's own files, as a crash or a full disk leaves them.
TEST(OpenDBAt, DamagedStoreIsRepairedOnceAndKeepsItsRecords) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
  } cases[] = {
      {"garbage in CURRENT",
       [](const std::string& d) { std::ofstream(d + "/CURRENT", std::ios::trunc) << "\x01junk"; }},
      {"CURRENT names a missing MANIFEST",
       [](const std::string& d) {
         std::ofstream(d + "/CURRENT", std::ios::trunc) << "MANIFEST-000099\n";
       }},
      {"truncated MANIFEST",
       [](const std::string& d) {
         for (const auto& e : fs::directory_iterator(d)) {
           if (e.path().filename().string().starts_with("MANIFEST-")) fs::resize_file(e.path(), 10);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.path() + "/uploader.db";
    {
      auto first = DB::Open(path);
      ASSERT_TRUE(first);
      ASSERT_TRUE((*first)->Put("STORE-KEY-UPLOAD-STATE-/a", "ACTIVE"));
    }
    c.damage(path);
    testutil::LogCapture logs;
    OpenDBAt(path);
    ASSERT_TRUE(db().opened()) << c.what;
    EXPECT_EQ(db().Get("STORE-KEY-UPLOAD-STATE-/a").value_or(""), "ACTIVE");
    auto warns = logs.Messages(logging::Level::kWarning);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Level db: " + path + " is damaged: ")) << warns[0];
    EXPECT_TRUE(warns[0].ends_with(", repairing it")) << warns[0];
    // What the repair did, in LevelDB's own words, then the outcome.
    auto infos = logs.Messages(logging::Level::kInfo);
    int steps = 0;
    for (const auto& m : infos) {
      if (m.starts_with("Repair level db: " + path + ": ")) ++steps;
    }
    EXPECT_GE(steps, 1);
    EXPECT_TRUE(logs.Has(logging::Level::kInfo, "Repair level db: " + path + " done"));
    EXPECT_TRUE(logs.Messages(logging::Level::kError).empty());
    CloseDB();
  }
}

TEST(DBPath, UnderTheAccountsHome) {
  auto home = base::CurrentUserHome();
  ASSERT_TRUE(home);
  EXPECT_EQ(getDBRelativePath(), base::JoinPath(*home, ".wuk/db/uploader.db"));
}

}  // namespace
}  // namespace wukd::storage
