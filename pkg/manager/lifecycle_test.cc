// The life of an upload around its transfer: what a poll sees from the moment
// it is accepted, the cap on uploads transferring at once, an orderly stop
// and the resumption at the next start, a file that changes meanwhile, and a
// store that cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "pkg/manager/multipart.h"
#include "pkg/manager/testing/upload_fixture.h"
#include "pkg/storage/upload_request.h"

namespace wukd::manager {
namespace {

using logging::Level;
using veltora::wukd::v1alpha1::enums::UploadStateEnum;

// Far below the 16 MiB up to which a file goes out as one request, so this size exercises the
// single put.
constexpr int64_t kWhole = 300000;
// With a threshold of 16777216 bytes this is 33554433: two full parts and a third of a single
// byte. Tests can therefore hold or fail one part while another completes.
constexpr int64_t kMulti = 2 * kMultipartThreshold + 1;  // three parts

// Shared steps of the tests below. Each put passes the current s3_ along, so a test can swap in a
// fresh fake client and keep the manager. The waits on gates, hooks and records pin down the
// moment at which a test stops the manager or changes the file.
class Lifecycle : public testing::UploadFixture {
 protected:
  // Hashes the file as it is now, so the digest check passes, and returns once the upload is
  // accepted; the transfer itself goes on in the background. Record name and file name are fixed,
  // so two puts of an unchanged file under the same key count as the same request, which can join.
  base::Status put(const std::string& path, const std::string& key = "obj") {
    return manager_->FPutObject(
        s3_, path, {"bkt", key}, shaOf(path), {{"t", "v"}},
        {"warehouses/w/projects/p/records/r", "name.bin", "storage://bkt/" + key});
  }
  // Polls for effects that another thread brings about at a time of its own, such as a percentage
  // the progress consumer has still to apply. The condition is tested before the deadline, so it
  // is evaluated at least once, and the steady clock keeps the limit independent of wall clock
  // changes.
  template <class F>
  bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Rewrites the file in place with other bytes of the same size.
  void rewrite(const std::string& path) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the mtime granularity
    // Opening for both reading and writing does not truncate. Only the first nine bytes are
    // replaced and the size stays the same, so the size cannot give the change away.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << "rewritten";
  }
  // A manager on the same store, as the next start of the daemon has it.
  void restart() {
    // The assignment below builds the new manager before it destroys the old one. Without this
    // explicit stop, both would be running on the same store for a while.
    manager_->Shutdown();
    manager_ = newManager();
  }
  std::string errorsText() {
    std::string out;
    for (const auto& m : logs_.Messages(Level::kError)) out += m + "\n";
    return out;
  }
};

// Holds the upload tasks before they send anything, until released.
struct TaskHold {
  // Must stay declared before the future, because members are initialised in declaration order and
  // the future is taken from this promise.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  explicit TaskHold(testing::FakeS3Client& s3) {
    // The hook holds its own copy of the shared future, so it does not depend on this object's
    // lifetime. Once released, later calls pass straight through.
    s3.on_trace_on = [f = released] { f.wait(); };
  }
  // May be called once per hold: a second set_value on the same promise throws.
  void Release() { release.set_value(); }
};

// Uploads the same path twice, with sizes on either side of the threshold, because the first
// upload leaves its 100% in memory or in the store depending on its kind. Acceptance of the second
// has to replace both that and the ACTIVE state before any task gets going.
TEST_F(Lifecycle, AcceptedUploadReadsTransmittingAtZeroBeforeItsTaskRuns) {
  struct Case {
    const char* what;
    int64_t before, now;  // sizes of the earlier and of the new upload of the path
  } cases[] = {{"whole file after a whole file", kWhole, kWhole},
               {"whole file after a multipart upload", kMulti, kWhole},
               {"multipart upload after a whole file", kWhole, kMulti}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "again" + std::to_string(n++) + ".bin";
    std::string path = makeFile(name, c.before, 1);
    ASSERT_TRUE(put(path));
    manager_->WaitIdle();
    ASSERT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
    // Polled although no upload runs any more: the percentage passes through the progress
    // consumer, a thread that WaitIdle does not wait for.
    ASSERT_TRUE(eventually([&] { return manager_->GetProgress(path) == 100; }));

    makeFile(name, c.now, 2);
    // Has to be installed before the put, since the task may start as soon as the upload is
    // accepted.
    TaskHold hold(*s3_);
    ASSERT_TRUE(put(path));
    // The task has not begun: the store and memory already tell of this upload.
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::TRANSMITTING);
    EXPECT_EQ(manager_->GetProgress(path), 0);
    // Reads the record itself. GetUploadState would also answer from the in-memory fallback, so on
    // its own it does not show that the store was written.
    EXPECT_EQ(record(storage::keyUploadState(path)), "TRANSMITTING");
    // The checks above are EXPECTs, so a failing one still reaches this release; WaitIdle would
    // otherwise wait for a task that is held.
    hold.Release();
    manager_->WaitIdle();
    // Cleared only after WaitIdle, when no upload task can be calling the hook while it is
    // replaced.
    s3_->on_trace_on = nullptr;
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
    EXPECT_TRUE(eventually([&] { return manager_->GetProgress(path) == 100; }));
  }
}

// GetProgress looks at the in-memory percentage of a whole-file upload before the stored one. A
// 100 left there by the first upload would hide the real figure of the multipart upload that
// follows.
TEST_F(Lifecycle, FailedMultipartUploadNeverShowsAnEarlierWholeFilePercentage) {
  std::string path = makeFile("mixed.bin", kWhole, 1);
  ASSERT_TRUE(put(path));
  manager_->WaitIdle();
  ASSERT_TRUE(eventually([&] { return manager_->GetProgress(path) == 100; }));

  makeFile("mixed.bin", kMulti, 2);
  // Refuses part 2 on every attempt, so sending it again cannot rescue the upload.
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p == 2) return base::Error("connection reset");
    return std::nullopt;
  };
  ASSERT_TRUE(put(path));
  manager_->WaitIdle();
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
  // The stored percentage of the parts that completed, not the old 100.
  EXPECT_LT(manager_->GetProgress(path), 100);
  auto stored = record(storage::keyPercent(path));
  ASSERT_TRUE(stored);
  // The -1 makes an unreadable record fail the comparison; a default of 0 could match the 0 that
  // GetProgress gives when it finds nothing.
  EXPECT_EQ(manager_->GetProgress(path), storage::ParsePercent(*stored).value_or(-1));
}

class Capped : public Lifecycle {
 protected:
  // A single slot makes the second and third upload queue behind the first.
  ManagerOptions managerOptions() override { return {.maxTransfers = 1}; }
};

TEST_F(Capped, UploadsBeyondTheCapWaitTheirTurnInTransmittingAtZero) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(makeFile("cap" + std::to_string(i), kWhole, i + 1));
  // Closed without a list of parts, the gate holds every request, so the upload that got the slot
  // cannot finish and hand it on.
  s3_->CloseGate();
  for (size_t i = 0; i < paths.size(); ++i) ASSERT_TRUE(put(paths[i], "cap" + std::to_string(i)));
  s3_->WaitForWaiters(1);
  // That something does not happen cannot be waited for, so the other two tasks get a moment in
  // which a wrongly started put would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s3_->CallsOf("put").size(), 1u);  // the others have not begun
  for (size_t i = 1; i < paths.size(); ++i) {
    EXPECT_EQ(manager_->GetUploadState(paths[i]), UploadStateEnum::TRANSMITTING);
    EXPECT_EQ(manager_->GetProgress(paths[i]), 0);
  }
  s3_->OpenGate();
  manager_->WaitIdle();
  // Each upload has its own key and content, so a mix-up between queued uploads would show here as
  // well as one that was left waiting.
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(manager_->GetUploadState(paths[i]), UploadStateEnum::ACTIVE);
    EXPECT_EQ(s3_->Object("bkt", "cap" + std::to_string(i)), contentOf(paths[i]));
  }
}

// Stops the manager in mid-transfer, checks what the store keeps, then lets a new manager finish
// the upload from those records alone. An interrupted upload must not end as FAILED: its state
// stays TRANSMITTING and its request record remains, which is what ResumeAccepted works from.
TEST_F(Lifecycle, StopCancelsAndJoinsAndTheNextStartResumes) {
  struct Case {
    const char* what;
    int64_t size;
    std::set<int> held;  // parts held at the store; empty: every request
  } cases[] = {{"whole file", kWhole, {}}, {"multipart", kMulti, {2, 3}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "stop" + std::to_string(n++);
    std::string path = makeFile(key + ".bin", c.size, 5);
    // A fresh client per case, so that calls and gates of the case before do not count.
    s3_ = std::make_shared<testing::FakeS3Client>();
    s3_->CloseGate(c.held);
    ASSERT_TRUE(put(path, key));
    // The whole file is one held request; the multipart case has parts 2 and 3 waiting side by
    // side.
    s3_->WaitForWaiters(c.held.empty() ? 1 : 2);
    if (!c.held.empty()) {
      // Part 1 has to be on record before the stop. Otherwise the resumed upload would send it
      // again, and the set of parts checked at the end would be {1, 2, 3} instead of {2, 3}.
      ASSERT_TRUE(eventually([&] { return record(storage::keyParts(path)).has_value(); }));
    }
    // The stop cuts what is in flight: it needs no answer from the store.
    auto stopped = std::async(std::launch::async, [&] { manager_->Shutdown(); });
    bool prompt = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Opened before the assertion on purpose: the destructor of a future from std::async blocks
    // until its function returns, so leaving the test with a stuck Shutdown behind a closed gate
    // would hang it.
    s3_->OpenGate();
    ASSERT_TRUE(prompt);
    stopped.get();
    EXPECT_TRUE(logs_.Has(Level::kWarning, "Upload file interrupted: " + path));
    EXPECT_FALSE(logs_.Contains("Upload file failed"));
    EXPECT_EQ(record(storage::keyUploadState(path)), "TRANSMITTING");
    auto request =
        storage::ParseUploadRequest(record(storage::keyUploadRequest(path)).value_or(""));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->recordName, "warehouses/w/projects/p/records/r");
    EXPECT_EQ(request->filename, "name.bin");
    EXPECT_EQ(request->storageUri, "storage://bkt/" + key);
    EXPECT_EQ(request->sha256, shaOf(path));
    // The resume compares this identity with the file on disk to decide whether the upload may go
    // on.
    EXPECT_EQ(request->identity, *util::StatIdentity(path));
    // Accepted no more.
    EXPECT_EQ(put(path, key).error().text(), "Upload manager is stopping");

    // The next start: nobody asks again.
    manager_ = newManager();
    // Marks where the calls of the resumed run begin, as the client is the same one as before the
    // stop.
    size_t callsBefore = s3_->Calls().size();
    std::vector<storage::UploadRequestRecord> prepared;
    manager_->ResumeAccepted([&](const storage::UploadRequestRecord& r, const base::Context::Ptr&) {
      prepared.push_back(r);
      return base::Result<Destination>(Destination{s3_, {"bkt", key}, {{"t", "v"}}});
    });
    manager_->WaitIdle();
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE) << errorsText();
    // Exactly one also in the second case: the first case's upload has ended, and its request
    // record went with it.
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0], *request);
    EXPECT_EQ(s3_->Object("bkt", key), contentOf(path));
    EXPECT_FALSE(record(storage::keyUploadRequest(path)));
    EXPECT_TRUE(logs_.Has(Level::kInfo, "Resume upload file: " + path));
    std::set<int> sentAgain;
    auto calls = s3_->Calls();
    for (size_t i = callsBefore; i < calls.size(); ++i) {
      // A create here would mean that a new multipart upload was begun instead of the recorded one
      // being continued.
      EXPECT_NE(calls[i].op, "create");
      if (calls[i].op == "part") sentAgain.insert(calls[i].part_number);
    }
    if (!c.held.empty()) {
      EXPECT_EQ(sentAgain, c.held);  // part 1 was recorded before the stop
    }
    EXPECT_TRUE(s3_->OpenUploads().empty());
  }
}

// The hold keeps the resumed upload running for as long as the requests are tried against it: the
// same request joins, a different digest is refused, and after the end there is nothing left to
// join.
TEST_F(Lifecycle, TheSameRequestJoinsAResumedUpload) {
  std::string path = makeFile("join.bin", kMulti, 6);
  s3_->CloseGate({2, 3});
  ASSERT_TRUE(put(path, "join"));
  ASSERT_TRUE(eventually([&] { return record(storage::keyParts(path)).has_value(); }));
  auto stopped = std::async(std::launch::async, [&] { manager_->Shutdown(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  s3_->OpenGate();

  // The next start resumes it; its task is held before it sends anything.
  manager_ = newManager();
  TaskHold hold(*s3_);
  manager_->ResumeAccepted([&](const storage::UploadRequestRecord&, const base::Context::Ptr&) {
    return base::Result<Destination>(Destination{s3_, {"bkt", "join"}, {{"t", "v"}}});
  });
  // Drops earlier lines, so that the check for "Start upload file" concerns the repeated request
  // alone.
  logs_.Clear();
  // A client asks again, as after any restart: it joins, without a digest check.
  ASSERT_TRUE(put(path, "join"));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Join upload file: " + path));
  EXPECT_FALSE(logs_.Contains("Start upload file"));
  auto joined = manager_->JoinRunning(
      path, shaOf(path), {"warehouses/w/projects/p/records/r", "name.bin", "storage://bkt/join"});
  // Two layers: the optional says whether a matching upload runs, the status inside it how its
  // acceptance went.
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
  // Anything else for the path is refused.
  auto other =
      manager_->FPutObject(s3_, path, {"bkt", "join"}, std::string(64, 'a'), {{"t", "v"}},
                           {"warehouses/w/projects/p/records/r", "name.bin", "storage://bkt/join"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Upload of file: " + path + " is already running");
  EXPECT_FALSE(manager_->JoinRunning(path, std::string(64, 'a'), {}));
  hold.Release();
  manager_->WaitIdle();
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE) << errorsText();
  // One completion for two accepted requests shows that the joined one started no transfer of its
  // own.
  EXPECT_EQ(s3_->CallsOf("complete").size(), 1u);
  EXPECT_EQ(s3_->Object("bkt", "join"), contentOf(path));
  // Once ended, nothing runs to join.
  EXPECT_FALSE(manager_->JoinRunning(
      path, shaOf(path), {"warehouses/w/projects/p/records/r", "name.bin", "storage://bkt/join"}));
}

TEST_F(Lifecycle, ResumeOfAFileThatChangedOrWentEndsFailed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::string error;  // after "Upload file failed: ", with PATH for the path
  } cases[] = {
      {"rewritten", [this](const std::string& p) { rewrite(p); },
       "File PATH changed while the daemon was stopped"},
      {"removed", [](const std::string& p) { ::unlink(p.c_str()); },
       "resume upload: stat PATH: no such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = makeFile("gone" + std::to_string(n++) + ".bin", kWhole, 3);
    // Keeps the upload unfinished, so that the restart leaves a request record behind to resume.
    s3_->CloseGate();
    ASSERT_TRUE(put(path));
    s3_->WaitForWaiters(1);
    restart();
    s3_->OpenGate();
    // Changed after the old manager has stopped but before ResumeAccepted, which is where the
    // recorded version and the file are compared.
    c.change(path);
    bool prepared = false;
    logs_.Clear();
    manager_->ResumeAccepted([&](const storage::UploadRequestRecord&,
                                 const base::Context::Ptr&) -> base::Result<Destination> {
      // Must not be reached: the file is checked before a destination is built for it.
      prepared = true;
      return base::Fail("not expected");
    });
    manager_->WaitIdle();
    EXPECT_FALSE(prepared);
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
    std::string want = c.error;
    want.replace(want.find("PATH"), 4, path);
    // Comparing the whole list also proves that the failure is logged just once.
    EXPECT_EQ(logs_.Messages(Level::kError),
              std::vector<std::string>{"Upload file failed: " + want});
    // With the record gone, the following start does not try this upload again.
    EXPECT_FALSE(record(storage::keyUploadRequest(path)));
  }
}

TEST_F(Lifecycle, FileChangedDuringTheUploadNeverEndsActive) {
  struct Case {
    const char* what;
    int64_t size;
    std::set<int> held;
  } cases[] = {{"whole file", kWhole, {}}, {"multipart", kMulti, {2}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "changing" + std::to_string(n++);
    std::string path = makeFile(key + ".bin", c.size, 6);
    s3_ = std::make_shared<testing::FakeS3Client>();
    s3_->CloseGate(c.held);
    ASSERT_TRUE(put(path, key));
    s3_->WaitForWaiters(1);
    // The digest check has passed by now. In the multipart case the nine new bytes lie in part 1,
    // which is not held, so the held part 2 still matches its checksums; if part 1 was sent
    // earlier, only the identity check before completion can notice the change.
    rewrite(path);
    logs_.Clear();
    s3_->OpenGate();
    manager_->WaitIdle();
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
    EXPECT_EQ(logs_.Messages(Level::kError),
              std::vector<std::string>{"Upload file failed: File " + path +
                                       " changed during the upload"});
    EXPECT_FALSE(record(storage::keyUploadRequest(path)));
    if (!c.held.empty()) {
      // Not completed: aborted, with its records dropped.
      EXPECT_TRUE(s3_->CallsOf("complete").empty());
      EXPECT_EQ(s3_->CallsOf("abort").size(), 1u);
      EXPECT_TRUE(s3_->OpenUploads().empty());
      EXPECT_FALSE(s3_->Object("bkt", key));
      EXPECT_FALSE(record(storage::keyUploadId(path)));
      EXPECT_FALSE(record(storage::keyParts(path)));
    }
  }
}

TEST_F(Lifecycle, BytesWrittenBetweenTheDigestAndTheirSendingAreNeverStored) {
  // The write lands inside the held part (or the whole file) and the
  // modification time is put back: the part's own bytes are refused as they
  // are read for sending, before the store takes any of them.
  struct Case {
    const char* what;
    int64_t size, at;
    std::set<int> held;
  } cases[] = {{"whole file", kWhole, 1000, {}},
               {"multipart", kMulti, kMultipartThreshold + 5 * util::kChecksumBlock + 3, {2}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "racing" + std::to_string(n++);
    std::string path = makeFile(key + ".bin", c.size, 8);
    s3_ = std::make_shared<testing::FakeS3Client>();
    s3_->CloseGate(c.held);
    ASSERT_TRUE(put(path, key));
    s3_->WaitForWaiters(1);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(c.at);
      f << "written meanwhile";
    }
    // The order is fixed by utimensat: access time first, then modification time.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    logs_.Clear();
    s3_->OpenGate();
    manager_->WaitIdle();
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
    EXPECT_EQ(logs_.Messages(Level::kError),
              std::vector<std::string>{"Upload file failed: File " + path +
                                       " changed during the upload"});
    EXPECT_FALSE(s3_->Object("bkt", key));
    if (!c.held.empty()) {
      auto created = s3_->CallsOf("create");
      ASSERT_EQ(created.size(), 1u);
      auto upload = s3_->UploadOf(created[0].upload_id);
      ASSERT_TRUE(upload);
      // Looks at the parts the store holds, since an aborted upload alone would not tell whether
      // the changed bytes had been sent.
      EXPECT_FALSE(upload->parts.contains(2)) << "the changed part reached the store";
      EXPECT_TRUE(upload->aborted);
      EXPECT_TRUE(s3_->CallsOf("complete").empty());
      EXPECT_FALSE(record(storage::keyUploadId(path)));
    }
  }
}

TEST_F(Lifecycle, UnusableStoreStillGivesEveryUploadAnOutcome) {
  // LevelDB lets a database be open only once at a time, so this handle makes the OpenAt below
  // fail. It has to live until the end of the test.
  auto holder = storage::DB::Open(dir_ + "/held/db");  // a second process, as it were
  ASSERT_TRUE(holder);
  db_->OpenAt(dir_ + "/held/db");
  ASSERT_FALSE(db_->opened());
  struct Case {
    const char* what;
    int64_t size;
    bool fails;
  } cases[] = {{"whole file", kWhole, false},
               {"whole file refused", kWhole, true},
               {"multipart", kMulti, false},
               {"multipart with a refused part", kMulti, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "nostore" + std::to_string(n++);
    std::string path = makeFile(key + ".bin", c.size, 7);
    s3_ = std::make_shared<testing::FakeS3Client>();
    // Both faults are set whatever the size, as the size decides whether the put or the parts are
    // used.
    if (c.fails) {
      s3_->put_fault = [] { return std::optional(base::Error("Access Denied.")); };
      s3_->part_fault = [](int p) -> std::optional<base::Error> {
        if (p == 2) return base::Error("connection reset");
        return std::nullopt;
      };
    }
    s3_->CloseGate({1});
    ASSERT_TRUE(put(path, key));
    s3_->WaitForWaiters(1);
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::TRANSMITTING);
    EXPECT_EQ(manager_->GetProgress(path), 0);
    s3_->OpenGate();
    manager_->WaitIdle();
    // With no store to write to, this state can only come from the registry's in-memory fallback.
    EXPECT_EQ(manager_->GetUploadState(path),
              c.fails ? UploadStateEnum::FAILED : UploadStateEnum::ACTIVE);
    if (!c.fails) {
      EXPECT_TRUE(eventually([&] { return manager_->GetProgress(path) == 100; }));
    }
    // A multipart upload recorded nowhere does not stay open at the store.
    EXPECT_TRUE(s3_->OpenUploads().empty());
  }
}

}  // namespace
}  // namespace wukd::manager
