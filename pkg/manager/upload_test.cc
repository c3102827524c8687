/*
 * Runs an upload manager end to end on real files, against an S3 client that records its calls and
 * can hold them at a gate, and checks what reaches the object store, the record store, the
 * progress table and the log. A successful FPutObject means only that the digest matched and the
 * transfer was taken on, so tests call WaitIdle before they look at a final state. Table
 * percentages arrive on yet another thread, which WaitIdle does not cover, so those are polled
 * with eventually. Tests that need an upload to be seen midway close the gate first and wait until
 * its call is held there.
 */
#include "pkg/manager/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "lib/base/ascii.h"
#include "pkg/manager/testing/upload_fixture.h"

namespace wukd::manager {
namespace {

using logging::Level;
using veltora::wukd::v1alpha1::enums::UploadStateEnum;

class Upload : public testing::UploadFixture {
 protected:
  // Takes the expected digest from the file itself, so the digest check passes and what the test
  // sees comes from later steps. The result tells of acceptance only; a transfer that fails
  // afterwards still gives success here.
  base::Status put(const std::string& path, const std::string& key = "obj") {
    return manager_->FPutObject(s3_, path, {"bkt", key}, shaOf(path), {{"t", "v"}});
  }
  // Reads the table directly because GetProgress gives 0 both for a path without an entry and for
  // one whose entry is 0; nullopt keeps the two apart. The consumer thread writes the same map,
  // hence the lock.
  std::optional<double> tableEntry(const std::string& path) {
    auto& t = progress_->table;
    std::lock_guard lock(t.mu);
    auto it = t.percents.find(path);
    if (it == t.percents.end()) return std::nullopt;
    return it->second;
  }
  // Polls until the condition holds (the progress consumer runs on its own thread).
  template <class F>
  bool eventually(F f) {
    // The limit only bounds a failing run: the condition is tried before the clock is read, so one
    // that already holds returns at once without sleeping.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(Upload, DigestMustMatchByteForByte) {
  std::string path = makeFile("d.bin", 100);
  std::string sha = shaOf(path);
  std::string upper = base::AsciiUpper(sha);
  // Each variant would pass a comparison that ignored case, trimmed blanks or took an empty digest
  // to mean no check. The upper-case one differs because a hex digest practically always has a
  // letter in it.
  for (const std::string& expect : {upper, " " + sha, sha + "\n", std::string()}) {
    auto st = manager_->FPutObject(s3_, path, {"bkt", "k"}, expect, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "File sha256 not match, actual: " + sha + ", expect: " + expect);
  }
  // A refusal comes before any S3 call and before any state is recorded, so the path still reads
  // as one that was never uploaded.
  manager_->WaitIdle();
  EXPECT_TRUE(s3_->Calls().empty());
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
  // A refused request leaves the path free for the next one.
  EXPECT_TRUE(manager_->FPutObject(s3_, path, {"bkt", "k"}, sha, {}));
}

// The file is opened before digests are compared, so the bogus "x" does not matter and the error
// names the failed open. No FAILED state is left either, since the upload was never accepted.
TEST_F(Upload, UnreadableFile) {
  std::string missing = dir_ + "/nope.bin";
  auto st = manager_->FPutObject(s3_, missing, {"bkt", "k"}, "x", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Cal file sha256 failed: open file: open " + missing + ": no such file or directory");
  EXPECT_EQ(manager_->GetUploadState(missing), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
}

// Opening a FIFO for reading normally blocks until a writer appears, which would hang the request
// and keep its path held. The call runs on a thread of its own so that a hang shows up as a
// timeout instead of stalling the whole test run.
TEST_F(Upload, FifoInAFilesPlaceNeitherBlocksNorHoldsThePath) {
  std::string fifo = dir_ + "/fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto done = std::async(std::launch::async, [&] {
      return manager_->FPutObject(s3_, fifo, {"bkt", "k"}, "x", {});
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Blocked on the FIFO: a writer that goes away at once lets it end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK the open for writing fails when no reader has the FIFO open, so the
      // descriptor may be negative. When it succeeds, closing it gives the blocked reader end of
      // file, and the get below can return.
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "the digest blocked on a FIFO";
    }
    auto st = done.get();
    ASSERT_FALSE(st);
    // The second attempt is refused for the same reason, not as "already running".
    EXPECT_EQ(st.error().text(),
              "Cal file sha256 failed: open file: open " + fifo + ": not a regular file");
  }
  EXPECT_TRUE(s3_->Calls().empty());
}

TEST_F(Upload, SmallFileGoesWholeWithProgressAndTrace) {
  std::string path = makeFile("small.bin", 300000);
  // The gate has to close before the upload starts; otherwise a file this small could be finished
  // before TRANSMITTING and the 0 entry are looked at.
  s3_->CloseGate();
  ASSERT_TRUE(put(path));
  s3_->WaitForWaiters(1);
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::TRANSMITTING);
  EXPECT_TRUE(eventually([&] { return tableEntry(path) == 0.0; }));
  s3_->OpenGate();
  manager_->WaitIdle();

  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
  EXPECT_EQ(s3_->Object("bkt", "obj"), contentOf(path));
  auto puts = s3_->CallsOf("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].options.user_tags, (std::map<std::string, std::string>{{"t", "v"}}));
  EXPECT_TRUE(eventually([&] { return manager_->GetProgress(path) == 100; }));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Start upload file: " + path));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Upload file success: " + path));
  // 65536 / 300000 is 21.8453 percent, logged rounded to two decimals.
  EXPECT_TRUE(logs_.Has(Level::kDebug, "upload progress: 21.85"));  // 65536 of 300000
  // Every trace line is its own debug entry, line endings removed.
  for (const char* line : {"---------START-HTTP---------", "PUT /bkt/obj HTTP/1.1", "Host: s3", "",
                           "HTTP/1.1 200 OK", "---------END-HTTP---------"}) {
    EXPECT_TRUE(logs_.Has(Level::kDebug, line)) << line;
  }
  // Whole-file uploads keep nothing but the state in the store.
  EXPECT_FALSE(record(storage::keyPercent(path)));
}

TEST_F(Upload, ThresholdBetweenWholeFileAndMultipart) {
  // The limit is inclusive: 16777216 bytes still go in one put, and a single byte more makes a
  // multipart upload of two parts, the second holding just that byte.
  std::string exact = makeFile("exact.bin", 16777216);
  std::string above = makeFile("above.bin", 16777217);
  ASSERT_TRUE(put(exact, "exact"));
  ASSERT_TRUE(put(above, "above"));
  manager_->WaitIdle();
  auto puts = s3_->CallsOf("put");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(s3_->Object("bkt", "exact"), contentOf(exact));
  auto parts = s3_->CallsOf("part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(s3_->CallsOf("complete").at(0).completed, (std::vector<int>{1, 2}));
  EXPECT_EQ(s3_->Object("bkt", "above"), contentOf(above));
  EXPECT_EQ(manager_->GetUploadState(exact), UploadStateEnum::ACTIVE);
  EXPECT_EQ(manager_->GetUploadState(above), UploadStateEnum::ACTIVE);
  // Multipart uploads report through the store, not the table.
  EXPECT_EQ(record(storage::keyPercent(above)), "100");
  EXPECT_EQ(manager_->GetProgress(above), 100);
  // The upload id serves to resume an unfinished multipart upload, so it must be gone after
  // completion, while the percent record stays and answers GetProgress.
  EXPECT_EQ(record(storage::keyUploadId(above)), std::nullopt);
}

TEST_F(Upload, EmptyFileIsActiveWithProgressZero) {
  std::string path = makeFile("empty.bin", 0);
  ASSERT_TRUE(put(path));
  manager_->WaitIdle();
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
  EXPECT_EQ(s3_->Object("bkt", "obj"), "");
  // Waiting for the entry first shows that the 0 below is a reported value and not just a missing
  // one. An empty file never gets to 100, so completion has to be read from the state.
  EXPECT_TRUE(eventually([&] { return tableEntry(path) == 0.0; }));
  EXPECT_EQ(manager_->GetProgress(path), 0);
}

TEST_F(Upload, FailureRecordsFailed) {
  std::string path = makeFile("fail.bin", 1000);
  s3_->put_fault = [] { return std::optional(base::Error("Access Denied.")); };
  // The put is accepted although the transfer will fail: the fault shows only in the recorded
  // state and in the single error line.
  ASSERT_TRUE(put(path));
  manager_->WaitIdle();
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
  EXPECT_EQ(logs_.Messages(Level::kError),
            (std::vector<std::string>{"Upload file failed: Access Denied."}));
  EXPECT_FALSE(logs_.Contains("Upload file success"));
}

TEST_F(Upload, RetriedBodyNeverPassesHundredPercent) {
  std::string path = makeFile("retry.bin", 500000);
  // The body is rewound after 300000 of its 500000 bytes. Counting the bytes sent twice would give
  // 800000 of 500000, or 160 percent.
  s3_->put_rewind_after = 300000;
  ASSERT_TRUE(put(path));
  manager_->WaitIdle();
  EXPECT_TRUE(eventually([&] { return manager_->GetProgress(path) == 100; }));
  for (const auto& m : logs_.Messages(Level::kDebug)) {
    if (!m.starts_with("upload progress: ")) continue;
    // 17 is the length of the prefix "upload progress: ", so the rest of the line is the number.
    EXPECT_LE(std::stod(m.substr(17)), 100) << m;
  }
}

TEST_F(Upload, OneUploadPerPathAtATime) {
  std::string a = makeFile("a.bin", 1000);
  std::string b = makeFile("b.bin", 1000, 2);
  s3_->CloseGate();
  ASSERT_TRUE(put(a, "a"));
  // With the first transfer held at the gate, the path is certain to be taken while the requests
  // below are made.
  s3_->WaitForWaiters(1);
  // Another request for the running path is refused: another digest, or
  // another destination.
  auto other = manager_->FPutObject(s3_, a, {"bkt", "a"}, std::string(64, '0'), {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Upload of file: " + a + " is already running");
  // The digest and the object are those of the running upload; only the record name, file name and
  // storage URI differ, and that is enough to refuse the join.
  auto elsewhere =
      manager_->FPutObject(s3_, a, {"bkt", "a"}, shaOf(a), {},
                           {"warehouses/w/projects/p/records/r", "a.bin", "storage://bkt/a"});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "Upload of file: " + a + " is already running");
  // The same request joins the running upload: nothing is sent twice.
  ASSERT_TRUE(put(a, "a"));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Join upload file: " + a));
  // Another path is not held up, and a path text is compared as written.
  ASSERT_TRUE(put(b, "b"));
  // The doubled slash names the same file on disk but is another key to the manager, so it runs as
  // an upload of its own.
  ASSERT_TRUE(put(dir_ + "//a.bin", "a2"));
  // Three calls are held: a, b and the doubled-slash path. The joined request adds none, which the
  // count of three puts confirms at the end.
  s3_->WaitForWaiters(3);
  s3_->OpenGate();
  manager_->WaitIdle();
  EXPECT_EQ(s3_->CallsOf("put").size(), 3u);
  EXPECT_EQ(manager_->GetUploadState(a), UploadStateEnum::ACTIVE);
  EXPECT_EQ(manager_->GetUploadState(b), UploadStateEnum::ACTIVE);
  // Once the task has ended the path is free again.
  ASSERT_TRUE(put(a, "a"));
}

TEST_F(Upload, ConcurrentMultipartUploadsKeepSeparateRecords) {
  std::string a = makeFile("ma.bin", 16777216 + 1000, 3);
  std::string b = makeFile("mb.bin", 2 * 16777216 + 7, 4);
  ASSERT_TRUE(put(a, "ma"));
  ASSERT_TRUE(put(b, "mb"));
  manager_->WaitIdle();
  EXPECT_EQ(s3_->Object("bkt", "ma"), contentOf(a));
  EXPECT_EQ(s3_->Object("bkt", "mb"), contentOf(b));
  EXPECT_EQ(s3_->CallsOf("create").size(), 2u);
  // With parts of 16777216 bytes, the first file makes two (1000 bytes left over) and the second
  // three (7 bytes left over), five together.
  EXPECT_EQ(s3_->CallsOf("part").size(), 5u);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(manager_->GetUploadState(p), UploadStateEnum::ACTIVE);
    EXPECT_EQ(record(storage::keyPercent(p)), "100");
  }
}

TEST_F(Upload, StateRecords) {
  const std::string p = dir_ + "/state.bin";
  EXPECT_EQ(manager_->GetUploadState(p), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
  // States are stored by their enum name, which is also the only form read back.
  manager_->SetUploadState(p, UploadStateEnum::FAILED);
  EXPECT_EQ(record(storage::keyUploadState(p)), "FAILED");
  EXPECT_EQ(manager_->GetUploadState(p), UploadStateEnum::FAILED);
  struct Case {
    const char* text;
    UploadState want;
  } cases[] = {{"ACTIVE", UploadStateEnum::ACTIVE},
               {"PENDING", UploadStateEnum::PENDING},
               {"TRANSMITTING", UploadStateEnum::TRANSMITTING},
               {"UPLOAD_STATE_UNSPECIFIED", UploadStateEnum::UPLOAD_STATE_UNSPECIFIED},
               {"active", UploadStateEnum::UPLOAD_STATE_UNSPECIFIED},
               {"40", UploadStateEnum::UPLOAD_STATE_UNSPECIFIED},
               {"", UploadStateEnum::UPLOAD_STATE_UNSPECIFIED}};
  // Writing to the store directly bypasses SetUploadState, so texts it would not produce are tried
  // as well. Names match by exact case, and a number such as "40" is not taken as an enum value;
  // whatever is not a known name reads as unspecified, without a log line.
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Put(storage::keyUploadState(p), c.text));
    EXPECT_EQ(manager_->GetUploadState(p), c.want) << c.text;
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(Upload, StoreFailuresAreLoggedNotFatal) {
  db_->OpenAt(dir_ + "/f/db");
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/f/db"));
  // LevelDB locks a database directory for one opener, even within a process, so while this handle
  // lives db_ cannot open the same path and is left closed.
  auto holder = storage::DB::Open(dir_ + "/g/db");
  ASSERT_TRUE(holder);
  db_->OpenAt(dir_ + "/g/db");  // locked by `holder`: unopened
  ASSERT_FALSE(db_->opened());
  // Drops whatever the reopening logged, so that the exact list of errors below holds the failed
  // state write alone.
  logs_.Clear();
  const std::string p = "/x/state.bin";
  manager_->SetUploadState(p, UploadStateEnum::ACTIVE);
  EXPECT_EQ(logs_.Messages(Level::kError),
            (std::vector<std::string>{
                "Put upload state: STORE-KEY-UPLOAD-STATE-/x/state.bin error: leveldb: closed"}));
  // The state the store did not take is read from memory.
  EXPECT_EQ(manager_->GetUploadState(p), UploadStateEnum::ACTIVE);
  EXPECT_EQ(manager_->GetProgress(p), 0);
  // Once the store takes a state again, the store is what a poll reads.
  db_->OpenAt(dir_ + "/f/db");
  // A write the store accepts ends the use of the value kept in memory. The PENDING put straight
  // into the store proves it: a leftover ACTIVE would otherwise hide it.
  manager_->SetUploadState(p, UploadStateEnum::FAILED);
  ASSERT_TRUE(db_->Put(storage::keyUploadState(p), "PENDING"));
  EXPECT_EQ(manager_->GetUploadState(p), UploadStateEnum::PENDING);
}

// Each manager works on the store and the progress table it was given:
// another one, on a store and a table of its own, knows nothing of its
// uploads, and the one manager's store holds nothing of the other's.
TEST_F(Upload, ManagersOnStoresOfTheirOwnShareNothing) {
  // Only the S3 client is shared by the two managers, so anything one knew of the other's path
  // would have to come from state common to the process.
  auto otherDb = std::make_shared<storage::DB>();
  otherDb->OpenAt(dir_ + "/other/db");
  ASSERT_TRUE(otherDb->opened());
  auto otherProgress = std::make_shared<UploadProgress>();
  auto other = NewUploadManager(otherDb, otherProgress);
  std::string mine = makeFile("mine.bin", 300000, 1);
  std::string theirs = makeFile("theirs.bin", 300000, 2);
  ASSERT_TRUE(put(mine, "mine"));
  ASSERT_TRUE(other->FPutObject(s3_, theirs, {"bkt", "theirs"}, shaOf(theirs), {}));
  manager_->WaitIdle();
  other->WaitIdle();

  EXPECT_EQ(manager_->GetUploadState(mine), UploadStateEnum::ACTIVE);
  EXPECT_EQ(other->GetUploadState(theirs), UploadStateEnum::ACTIVE);
  EXPECT_TRUE(eventually([&] { return manager_->GetProgress(mine) == 100; }));
  EXPECT_TRUE(eventually([&] { return other->GetProgress(theirs) == 100; }));
  // Neither sees the other's upload: not its state, its progress or its entry.
  EXPECT_EQ(manager_->GetUploadState(theirs), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
  EXPECT_EQ(other->GetUploadState(mine), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
  EXPECT_EQ(manager_->GetProgress(theirs), 0);
  EXPECT_EQ(other->GetProgress(mine), 0);
  EXPECT_FALSE(manager_->Summary(theirs));
  EXPECT_FALSE(other->Summary(mine));
  EXPECT_EQ(tableEntry(theirs), std::nullopt);
  {
    // The consumer thread may still be using this table, so it is read under its lock, in a block
    // that frees the lock before the manager is torn down.
    std::lock_guard lock(otherProgress->table.mu);
    EXPECT_EQ(otherProgress->table.percents.count(mine), 0u);
    EXPECT_EQ(otherProgress->table.percents.count(theirs), 1u);
  }
  EXPECT_EQ(record(storage::keyUploadState(mine)), "ACTIVE");
  EXPECT_FALSE(record(storage::keyUploadState(theirs)));
  EXPECT_EQ(otherDb->Get(storage::keyUploadState(theirs)).value_or(""), "ACTIVE");
  EXPECT_FALSE(otherDb->Get(storage::keyUploadState(mine)));
  // The manager goes before its store is closed, so that it does not lose the store while it still
  // exists.
  other.reset();
  otherDb->Close();
}

// Four paths cover the lookup order: a has both sources and gives the table's 12.5 over the
// store's 99, b has only a store record, c has a record that is not a number, and d has nothing.
// The last two give 0.
TEST_F(Upload, ProgressFromTableOrStore) {
  const std::string a = dir_ + "/pa", b = dir_ + "/pb", c = dir_ + "/pc", d = dir_ + "/pd";
  {
    auto& t = progress_->table;
    std::lock_guard lock(t.mu);
    t.percents[a] = 12.5;
  }
  ASSERT_TRUE(db_->Put(storage::keyPercent(a), "99"));
  ASSERT_TRUE(db_->Put(storage::keyPercent(b), "33.33"));
  ASSERT_TRUE(db_->Put(storage::keyPercent(c), "n/a"));
  logs_.Clear();
  EXPECT_EQ(manager_->GetProgress(a), 12.5);  // the table wins
  EXPECT_EQ(manager_->GetProgress(b), 33.33);
  EXPECT_EQ(manager_->GetProgress(c), 0);
  EXPECT_EQ(manager_->GetProgress(d), 0);
  auto debug = logs_.Messages(Level::kDebug);
  // One line for each of the four GetProgress calls, wherever the value came from; the unreadable
  // record of c adds none at this level.
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_TRUE(debug[0].starts_with("progress map: map[")) << debug[0];
  EXPECT_NE(debug[0].find(a + ":12.5"), std::string::npos) << debug[0];
}

}  // namespace
}  // namespace wukd::manager
