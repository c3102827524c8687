/*
 * Runs the store on the real file system and checks opening, batches, scans, closing, file modes
 * and the repair of damaged files. The tests reach it two ways: DB::Open returns either an error
 * or a handle that owns the store, while OpenAt works on an existing DB, reports a failure through
 * the log and Warning(), and leaves the handle unopened. Tests that touch the disk use a temporary
 * directory of their own. LevelDB locks an open store, so a handle must go out of scope, be reset
 * or be closed before its path opens again. Log lines and warnings are matched by their text, so
 * rewording them in the store breaks tests here.
 */
#include "pkg/storage/leveldb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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
  // st_mode also carries the file type, so the mask keeps only the permission bits. The parents
  // Open creates are for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An absent key is an error with its own text, different from that of a closed store. A caller
  // that only uses value_or cannot tell the two apart.
  auto missing = (*db)->Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "leveldb: not found");

  ASSERT_TRUE((*db)->Put("k", "v"));
  EXPECT_EQ((*db)->Get("k").value_or(""), "v");
  // Values are byte strings: an embedded NUL survives.
  ASSERT_TRUE((*db)->Put("bin", std::string_view("a\0b", 3)));
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold only "a".
  EXPECT_EQ((*db)->Get("bin").value_or(""), std::string("a\0b", 3));
}

TEST(DB, BatchAppliesInOrder) {
  TempDir dir;
  auto db = DB::Open(dir.path() + "/s.db");
  ASSERT_TRUE(db);
  // Stored ahead of the batch so that its Delete has something to remove; otherwise the last check
  // would pass even if Delete did nothing.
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
    // The inner scope ends this handle, and with it the lock, before the second open. What is read
    // afterwards must therefore come from the disk.
    auto db = DB::Open(dir.path() + "/s.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Put("k", "kept"));
  }
  auto db = DB::Open(dir.path() + "/s.db");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->Get("k").value_or(""), "kept");
}

TEST(DB, UnopenedStoreFailsEveryOperation) {
  // A default-constructed DB has no store behind it. Its operations must return an error rather
  // than crash, because OpenAt leaves a handle in this state when it fails.
  DB db;
  EXPECT_FALSE(db.opened());
  EXPECT_EQ(db.Get("k").error().text(), "leveldb: closed");
  EXPECT_EQ(db.Put("k", "v").error().text(), "leveldb: closed");
  Batch b;
  b.Put("k", "v");
  EXPECT_EQ(db.Write(b).error().text(), "leveldb: closed");
}

TEST(OpenAt, LogsPathAndServesTheHandle) {
  TempDir dir;
  DB db;
  testutil::LogCapture logs;
  std::string path = dir.path() + "/x/uploader.db";
  db.OpenAt(path);
  EXPECT_TRUE(logs.Has(logging::Level::kInfo, "DB file path: " + path));
  ASSERT_TRUE(db.opened());
  ASSERT_TRUE(db.Put("k", "v"));
  EXPECT_EQ(db.Get("k").value_or(""), "v");
}

TEST(OpenAt, LockedStoreLeavesAnUnopenedHandle) {
  TempDir dir;
  DB db;
  std::string path = dir.path() + "/uploader.db";
  // POSIX file locks do not conflict within one process, but LevelDB also keeps its own table of
  // locked files, so a second open in the same process is refused too.
  auto holder = DB::Open(path);  // holds the store's lock
  ASSERT_TRUE(holder);
  // The capture starts after the holder's open, so the one error counted below belongs to OpenAt.
  testutil::LogCapture logs;
  db.OpenAt(path);
  EXPECT_FALSE(db.opened());
  auto errors = logs.Messages(logging::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Open level db: " + path + " failed: ")) << errors[0];
  EXPECT_EQ(db.Get("k").error().text(), "leveldb: closed");
}

TEST(OpenAt, UncreatableDirectoryLeavesAnUnopenedHandle) {
  TempDir dir;
  DB db;
  std::string file = dir.path() + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  testutil::LogCapture logs;
  // A path below a plain file can never become a directory, whichever account runs the test.
  // Taking permissions away instead would not stop root.
  db.OpenAt(file + "/db");
  EXPECT_FALSE(db.opened());
  EXPECT_EQ(logs.Messages(logging::Level::kError).size(), 1u);
}

TEST(DB, ScanReadsOnePrefixInKeyOrder) {
  TempDir dir;
  auto db = DB::Open(dir.path() + "/s.db");
  ASSERT_TRUE(db);
  // The keys surround the prefix: "O-z" and "P" sort before "P-", "Q-a" after the matches. "P-b"
  // is put before "P-a", so the order of the result comes from the store and not from the writes.
  for (const char* k : {"P-b", "P-a", "Q-a", "P", "O-z"}) ASSERT_TRUE((*db)->Put(k, k));
  auto got = (*db)->Scan("P-");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (std::vector<std::pair<std::string, std::string>>{{"P-a", "P-a"}, {"P-b", "P-b"}}));
  // A prefix without records gives an empty list, not an error; only the closed store on the next
  // line fails.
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
  // Close leaves the DB object itself alive, so later calls are allowed and get the closed error.
  EXPECT_FALSE((*db)->opened());
  EXPECT_EQ((*db)->Get("k").error().text(), "leveldb: closed");
  EXPECT_EQ((*db)->Put("k", "w").error().text(), "leveldb: closed");
  // The lock is gone: the store opens again, with its records.
  auto again = DB::Open(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Get("k").value_or(""), "v");
}

TEST(OpenAt, SamePathAgainAndClose) {
  TempDir dir;
  DB db;
  std::string path = dir.path() + "/uploader.db";
  db.OpenAt(path);
  ASSERT_TRUE(db.Put("k", "v"));
  db.OpenAt(path);  // lets go of the store before opening it again
  ASSERT_TRUE(db.opened());
  EXPECT_EQ(db.Get("k").value_or(""), "v");
  db.Close();
  EXPECT_FALSE(db.opened());
  EXPECT_EQ(db.Get("k").error().text(), "leveldb: closed");
  // This opens only because Close let go of the lock. The returned handle is a temporary and
  // closes again at the end of the statement.
  EXPECT_TRUE(DB::Open(path));
}

// Damage done to a store's own files, as a crash or a full disk leaves them.
TEST(OpenAt, DamagedStoreIsRepairedOnceAndKeepsItsRecords) {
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
           // LevelDB's log format, which the MANIFEST shares, puts a 7-byte header before each
           // record. Ten bytes keep the header and 3 bytes of the first record, so nothing in the
           // file can be read whole.
           if (e.path().filename().string().starts_with("MANIFEST-")) fs::resize_file(e.path(), 10);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    DB db;
    std::string path = dir.path() + "/uploader.db";
    {
      auto first = DB::Open(path);
      ASSERT_TRUE(first);
      ASSERT_TRUE((*first)->Put("STORE-KEY-UPLOAD-STATE-/a", "ACTIVE"));
    }
    // The first handle is closed by now, so the damage falls on files at rest and is met when
    // OpenAt opens them.
    c.damage(path);
    testutil::LogCapture logs;
    db.OpenAt(path);
    ASSERT_TRUE(db.opened()) << c.what;
    EXPECT_EQ(db.Get("STORE-KEY-UPLOAD-STATE-/a").value_or(""), "ACTIVE");
    auto warns = logs.Messages(logging::Level::kWarning);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("Level db: " + path + " is damaged: ")) << warns[0];
    EXPECT_TRUE(warns[0].ends_with(", repairing it")) << warns[0];
    // What the repair did, in LevelDB's own words, then the outcome.
    auto infos = logs.Messages(logging::Level::kInfo);
    int steps = 0;
    for (const auto& m : infos) {
      // A colon right after the path marks a step of the repair. The outcome line has " done" in
      // that place and is not counted.
      if (m.starts_with("Repair level db: " + path + ": ")) ++steps;
    }
    EXPECT_GE(steps, 1);
    EXPECT_TRUE(logs.Has(logging::Level::kInfo, "Repair level db: " + path + " done"));
    EXPECT_TRUE(logs.Messages(logging::Level::kError).empty());
    db.Close();
  }
}

// Gives the permission bits along with setuid, setgid and sticky. A path that cannot be read gives
// 0, which matches none of the modes expected below, so a missing file fails the check.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DB, PrivateWhateverTheUmaskAndExistingDirectoriesKeepTheirMode) {
  TempDir dir;
  // With no umask to narrow anything, the 0700 and 0600 found below must come from the store
  // itself and not from the account's settings.
  mode_t old = ::umask(0);  // the widest: nothing taken off
  std::string fresh = dir.path() + "/home/.wuk/db/uploader.db";
  {
    auto db = DB::Open(fresh);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Put("k", "v"));
  }
  for (const std::string& d :
       {dir.path() + "/home", dir.path() + "/home/.wuk", dir.path() + "/home/.wuk/db", fresh}) {
    EXPECT_EQ(modeOf(d), 0700u) << d;
  }
  int files = 0;
  for (const auto& e : fs::directory_iterator(fresh)) {
    EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    ++files;
  }
  EXPECT_GE(files, 4);  // CURRENT, LOCK, LOG, MANIFEST, the log

  // A store an older version left open: its directory stays as the owner
  // has it (and is noted once), its files are narrowed.
  std::string open = dir.path() + "/open/uploader.db";
  // The umask is still 0 here, so mkdir gives exactly 0755.
  ASSERT_EQ(::mkdir((dir.path() + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  std::ofstream(open + "/stray") << "x";
  ASSERT_EQ(::chmod((open + "/stray").c_str(), 0644), 0);
  testutil::LogCapture logs;
  // Two opens in a row, each closed at the end of its round, show that the note about a directory
  // is not repeated by a later handle.
  for (int i = 0; i < 2; ++i) {
    auto db = DB::Open(open);
    ASSERT_TRUE(db) << db.error().text();
  }
  ::umask(old);
  EXPECT_EQ(modeOf(open), 0755u);
  EXPECT_EQ(modeOf(open + "/stray"), 0600u);
  auto warns = logs.Messages(logging::Level::kWarning);
  for (const std::string& d : {open, dir.path() + "/open"}) {
    EXPECT_EQ(std::count(warns.begin(), warns.end(),
                         "Store directory: " + d + " is open to other accounts (mode 0755)"),
              1)
        << ::testing::PrintToString(warns);
  }
  // One line for the store's directory and one for its parent; if the second open logged them
  // again there would be 4.
  EXPECT_EQ(warns.size(), 2u) << ::testing::PrintToString(warns);
}

TEST(OpenAt, TablesWithoutCurrentAreRepairedNotReplaced) {
  TempDir dir;
  DB db;
  std::string path = dir.path() + "/uploader.db";
  {
    auto first = DB::Open(path);
    ASSERT_TRUE(first);
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE((*first)->Put("STORE-KEY-UPLOAD-STATE-/f" + std::to_string(i), "ACTIVE"));
    }
  }
  // LevelDB takes a directory without CURRENT for one that holds no store, and would start an
  // empty one there if told to create it. The count of 300 below shows that the records were
  // recovered instead. The remove returns false if there was no such file, so the assertion also
  // proves the setup.
  ASSERT_TRUE(fs::remove(path + "/CURRENT"));
  testutil::LogCapture logs;
  db.OpenAt(path);
  ASSERT_TRUE(db.opened());
  auto all = db.Scan("STORE-KEY-UPLOAD-STATE-");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 300u);
  EXPECT_TRUE(logs.Has(logging::Level::kWarning,
                       "Level db: " + path + " has tables but no CURRENT file, repairing it"));
  EXPECT_TRUE(logs.Has(logging::Level::kInfo, "Repair level db: " + path + " done"));
  EXPECT_EQ(db.Warning(), "");
  db.Close();
}

// A store whose records went into a table file (not only its log), then
// that table cut to half its size.
std::string storeWithHalfTable(const std::string& parent, int records) {
  std::string path = parent + "/uploader.db";
  {
    auto first = DB::Open(path);
    // ASSERT_TRUE returns from the function without a value, which does not compile in one that
    // returns a string, hence EXPECT_TRUE throughout.
    EXPECT_TRUE(first);
    for (int i = 0; i < records; ++i) {
      // 2000 records hold 400,000 bytes of values, well below LevelDB's default write buffer of 4
      // MiB, so at that size they stay in the log until the store is opened again.
      EXPECT_TRUE((*first)->Put("STORE-KEY-UPLOAD-STATE-/f" + std::to_string(i),
                                std::string(200, 'A' + i % 26)));
    }
  }
  {
    // Reopening moves the log into a table.
    auto again = DB::Open(path);
    EXPECT_TRUE(again);
  }
  int cut = 0;
  for (const auto& e : fs::directory_iterator(path)) {
    if (e.path().extension() == ".ldb") {
      // A table's index and footer are at its end, so losing the second half makes the whole file
      // unreadable, even where data blocks in the first half are intact.
      fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
      ++cut;
    }
  }
  // Without a table to cut, the caller would be testing an undamaged store.
  EXPECT_GE(cut, 1);
  return path;
}

TEST(OpenAt, ADamagedTableIsRepairedOnceAtItsFirstReadAndReadAgain) {
  TempDir dir;
  DB db;
  std::string path = storeWithHalfTable(dir.path(), 2000);
  testutil::LogCapture logs;
  db.OpenAt(path);
  // Opening succeeds because LevelDB does not read the contents of its tables at that point; the
  // damage shows at the first read.
  ASSERT_TRUE(db.opened());
  // This one call fails inside the store, has it repaired and reads again, so the caller sees only
  // the second result.
  auto all = db.Scan("STORE-KEY-UPLOAD-STATE-");
  ASSERT_TRUE(all) << all.error().text();
  // A table without its footer cannot be salvaged (the repair keeps it in
  // lost/); what matters is that the store reads again.
  EXPECT_LT(all->size(), 2000u);
  EXPECT_TRUE(fs::exists(path + "/lost"));
  auto warns = logs.Messages(logging::Level::kWarning);
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
  EXPECT_TRUE(warns[0].starts_with("Read level db: " + path + " failed: ")) << warns[0];
  EXPECT_TRUE(logs.Has(logging::Level::kInfo, "Repair level db: " + path + " done"));
  EXPECT_EQ(db.Warning(), "");
  // Writes and reads go on.
  ASSERT_TRUE(db.Put("STORE-KEY-UPLOAD-STATE-/new", "ACTIVE"));
  EXPECT_EQ(db.Get("STORE-KEY-UPLOAD-STATE-/new").value_or(""), "ACTIVE");
  auto listed = db.Scan("STORE-KEY-UPLOAD-STATE-");
  ASSERT_TRUE(listed);
  // Compared with the earlier count because the number of records that survive the repair is not
  // fixed; the new record must add exactly one.
  EXPECT_EQ(listed->size(), all->size() + 1);
  db.Close();
}

TEST(OpenAt, UnopenableStoreSaysSo) {
  TempDir dir;
  DB db;
  std::string path = dir.path() + "/uploader.db";
  auto holder = DB::Open(path);  // holds the lock
  ASSERT_TRUE(holder);
  db.OpenAt(path);
  EXPECT_FALSE(db.opened());
  EXPECT_TRUE(db.Warning().starts_with("The upload store " + path + " could not be opened ("))
      << db.Warning();
  EXPECT_TRUE(
      db.Warning().ends_with("): upload states are kept in memory only and are lost at a restart"));
  // The arrow reaches the unique_ptr inside the result, so this destroys the holder's DB and frees
  // the lock.
  holder->reset();
  db.OpenAt(path);
  // An open that succeeds clears the warning left by the one that failed.
  EXPECT_EQ(db.Warning(), "");
  db.Close();
}

TEST(DBPath, UnderTheAccountsHome) {
  auto home = base::CurrentUserHome();
  ASSERT_TRUE(home);
  // For a home of /home/u this is /home/u/.wuk/db/uploader.db: despite the function's name, the
  // result starts with the home directory.
  EXPECT_EQ(getDBRelativePath(), base::JoinPath(*home, ".wuk/db/uploader.db"));
}

}  // namespace
}  // namespace wukd::storage
