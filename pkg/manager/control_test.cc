// The upload list and CancelUpload against the scripted S3 double: what a
// running, an ended and a recorded upload look like, across a restart, with
// records that do not parse and with a store that cannot be used; the stop
// of a running upload, the discard of what an ended one left, an unknown
// path, and cancelling twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "pkg/manager/testing/upload_fixture.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/upload_info.h"
#include "pkg/storage/upload_request.h"

namespace wukd::manager {
namespace {

using logging::Level;
using veltora::wukd::v1alpha1::enums::UploadStateEnum;

constexpr int64_t MiB = 1 << 20;
// Below the multipart threshold, so such a file goes up as a whole: its entries show partsTotal 0
// and no upload id.
constexpr int64_t kWhole = 300000;
constexpr int64_t kMulti = 2 * kMultipartThreshold + 1;  // three parts, the last of 1 byte
const char kRecord[] = "warehouses/w/projects/p/records/r";

// Each put hands over the current s3_, so a test can swap in a fresh double and the next upload
// runs against that one.
class Control : public testing::UploadFixture {
 protected:
  // Returns once the upload is accepted, not when it has ended. Tests that need the end call
  // WaitIdle, and those that need it held close the double's gate beforehand.
  base::Status put(const std::string& path, const std::string& key = "obj") {
    return manager_->FPutObject(s3_, path, {"bkt", key}, shaOf(path), {{"t", "v"}},
                                {kRecord, key + ".name", "storage://bkt/" + key});
  }
  // The discard's way to a client: this test's double, for the recorded target.
  PrepareResume prepare() {
    return [this](const storage::UploadRequestRecord& r,
                  const base::Context::Ptr&) -> base::Result<Destination> {
      // Recorded before anything can fail, so an empty prepared_ proves that the callback was
      // never asked for a client.
      prepared_.push_back(r);
      auto uri = util::ParseURI(r.storageUri);
      if (!uri) return std::unexpected(uri.error());
      return Destination{s3_, *uri, {}};
    };
  }
  // Searches the whole list instead of asking for the one path, so a hit also proves that the
  // upload is listed. The result is a copy and does not follow later changes.
  std::optional<UploadSummary> entry(const std::string& path) {
    for (auto& s : manager_->ListUploads()) {
      if (s.path == path) return s;
    }
    return std::nullopt;
  }
  void restart() {
    // The old manager has to stop first: the assignment builds the new one before it destroys the
    // old, and both work on the same store. What the new manager reports of earlier uploads comes
    // from the records.
    manager_->Shutdown();
    manager_ = newManager();
  }
  template <class F>
  bool eventually(F f) {
    // Polls every 2 ms for up to 10 s. The condition is tested before the deadline, so one that
    // already holds costs no sleep.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::vector<storage::UploadRequestRecord> prepared_;
};

TEST_F(Control, RunningMultipartUploadCountsThePartsInFlight) {
  // Both cases expect the same numbers. A part that starts over after 512 KiB sends those bytes
  // twice, yet it must count as 1 MiB once it stands at the gate, not as 1.5 MiB.
  struct Case {
    const char* what;
    int64_t rewindAfter;  // each part's body is sent again once after this many bytes
  } cases[] = {{"first try", -1}, {"every part retried", 512 * 1024}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "run" + std::to_string(n++);
    std::string path = makeFile(key + ".bin", kMulti, 11);
    // A fresh double for each case, so that the first open upload read below is this case's own.
    s3_ = std::make_shared<testing::FakeS3Client>();
    s3_->part_bytes_before_gate = MiB;
    s3_->part_rewind_after = c.rewindAfter;
    // Closed before the upload starts, otherwise parts could complete before the entry is read.
    s3_->CloseGate();
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(put(path, key));
    // With all three parts held at the gate the byte count stands still, which is what allows an
    // exact comparison below.
    s3_->WaitForWaiters(3);

    auto s = entry(path);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->running);
    EXPECT_EQ(s->state, UploadStateEnum::TRANSMITTING);
    // Three parts in flight: 1 MiB of each of the two full ones, the 1-byte last part.
    EXPECT_EQ(s->bytesSent, 2 * MiB + 1);
    EXPECT_EQ(s->bytesTotal, kMulti);
    EXPECT_EQ(s->percent, 0);  // the stored percentage moves per part
    EXPECT_GT(s->rate, 0);
    EXPECT_EQ(s->partsTotal, 3);
    EXPECT_EQ(s->partsRecorded, 0);
    EXPECT_EQ(s->uploadId, s3_->OpenUploads().at(0));
    EXPECT_TRUE(s->resumable);  // a stop now would continue at the next start
    ASSERT_TRUE(s->start);
    EXPECT_GE(*s->start, before);
    EXPECT_FALSE(s->end);
    EXPECT_EQ(s->error, "");

    s3_->OpenGate();
    manager_->WaitIdle();
    s = entry(path);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->running);
    EXPECT_EQ(s->state, UploadStateEnum::ACTIVE);
    EXPECT_EQ(s->bytesSent, kMulti);
    EXPECT_EQ(s->percent, 100);
    EXPECT_EQ(s->rate, 0);
    EXPECT_EQ(s->uploadId, "");  // completed: no bookkeeping left
    EXPECT_FALSE(s->resumable);
    ASSERT_TRUE(s->end);
    EXPECT_GE(*s->end, *s->start);
  }
}

// Three dated uploads and one record without a start time check both halves of the order. The
// second listing comes from a new manager, so order, states, times and sizes must all be
// recoverable from the store.
TEST_F(Control, WholeFileUploadAndNewestFirstAcrossARestart) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(makeFile("order" + std::to_string(i) + ".bin", kWhole, 20 + i));
    ASSERT_TRUE(put(paths.back(), "order" + std::to_string(i)));
    manager_->WaitIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct start times
  }
  // A record of an older version of the daemon: a state, no info.
  const std::string old = dir_ + "/old.bin";
  ASSERT_TRUE(db_->Put(storage::keyUploadState(old), "ACTIVE"));

  auto list = manager_->ListUploads();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].path, paths[2]);
  EXPECT_EQ(list[1].path, paths[1]);
  EXPECT_EQ(list[2].path, paths[0]);
  EXPECT_EQ(list[3].path, old);  // no start time: last
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].state, UploadStateEnum::ACTIVE);
    EXPECT_EQ(list[i].bytesSent, kWhole);
    EXPECT_EQ(list[i].bytesTotal, kWhole);
    EXPECT_EQ(list[i].partsTotal, 0);
    EXPECT_EQ(list[i].uploadId, "");
  }
  EXPECT_EQ(list[3].state, UploadStateEnum::ACTIVE);
  EXPECT_FALSE(list[3].start);
  EXPECT_EQ(list[3].bytesTotal, 0);

  restart();
  auto again = manager_->ListUploads();
  ASSERT_EQ(again.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].path);
    EXPECT_EQ(again[i].path, list[i].path);
    EXPECT_EQ(again[i].state, list[i].state);
    // Compared for equality, so a start time must come back from its record without any loss of
    // precision.
    EXPECT_EQ(again[i].start, list[i].start);
    EXPECT_EQ(again[i].end, list[i].end);
    EXPECT_EQ(again[i].bytesSent, list[i].bytesSent);
  }
}

TEST_F(Control, FailureTextIsKeptAcrossARestartAndClearedByTheNextUpload) {
  std::string path = makeFile("fails.bin", kMulti, 12);
  // Only part 3, the 1-byte last one, fails. The two full parts before it can complete, which
  // leaves an upload that is worth resuming.
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p == 3) return base::Error("connection reset by peer");
    return std::nullopt;
  };
  ASSERT_TRUE(put(path, "fails"));
  manager_->WaitIdle();
  EXPECT_TRUE(logs_.Has(Level::kError, "Upload file failed: connection reset by peer"));
  // Round 0 reads the entry from the manager that saw the failure and then restarts. Round 1
  // repeats the same checks on the new manager, which has only the records to go by.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after the failure" : "after a restart");
    auto s = entry(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, UploadStateEnum::FAILED);
    EXPECT_EQ(s->error, "connection reset by peer");
    EXPECT_TRUE(s->resumable);
    EXPECT_EQ(s->uploadId, s3_->OpenUploads().at(0));
    // Parts 1 and 2, handed out before 3 failed, are recorded and held.
    EXPECT_EQ(s->partsRecorded, 2);
    EXPECT_EQ(s->bytesSent, 2 * kMultipartThreshold);
    EXPECT_FALSE(s->running);
    EXPECT_TRUE(s->start && s->end);
    if (round == 0) restart();
  }
  s3_->part_fault = nullptr;
  // Holds the second attempt at the store, so the entry can be read while it runs. The old error
  // must be gone when the new attempt starts, not only when it succeeds.
  s3_->CloseGate();
  ASSERT_TRUE(put(path, "fails"));
  // One waiter is enough: parts 1 and 2 are recorded from the first attempt, so a resumed upload
  // has just part 3 left to send.
  s3_->WaitForWaiters(1);
  EXPECT_EQ(entry(path)->error, "");  // this attempt has not failed
  s3_->OpenGate();
  manager_->WaitIdle();
  auto s = entry(path);
  EXPECT_EQ(s->state, UploadStateEnum::ACTIVE);
  EXPECT_EQ(s->error, "");
  // Looks at the record itself, since an empty text in the list would not show that the key was
  // removed.
  EXPECT_FALSE(record(storage::keyUploadError(path)));
}

TEST_F(Control, RecordsThatDoNotParseAreListedWithWhatCouldBeRead) {
  const std::string a = "/gone/a.bin", b = "/gone/b.bin";
  storage::Batch batch;
  batch.Put(storage::keyUploadState(a), "BOGUS");
  // The size has the wrong type while the start time beside it is valid. The start must still be
  // read, so one bad field may not cost the rest of the record.
  batch.Put(storage::keyUploadInfo(a), "{\"size\":\"big\",\"startUnixNano\":1700000000000000000}");
  batch.Put(storage::keyUploadId(a), "u-1");
  batch.Put(storage::keyParts(a), "not json");
  batch.Put(storage::keyUploadedSize(a), "-x");
  batch.Put(storage::keyFileSize(a), "40000000");
  batch.Put(storage::keyPercent(a), "n/a");
  batch.Put(storage::keyUploadError(a), "boom");
  // Valid JSON but not an object, so no field can be read from it. Without a start time this path
  // sorts after the dated one.
  batch.Put(storage::keyUploadInfo(b), "[]");
  ASSERT_TRUE(db_->Write(batch));

  auto list = manager_->ListUploads();
  ASSERT_EQ(list.size(), 2u);
  const UploadSummary& sa = list[0];
  EXPECT_EQ(sa.path, a);
  EXPECT_EQ(sa.state, UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
  EXPECT_EQ(sa.start, storage::TimeOfUnixNano(1700000000000000000));
  EXPECT_EQ(sa.bytesTotal, 40000000);  // from the bookkeeping when the info has none
  EXPECT_EQ(sa.partsTotal, 3);
  // Neither the uploaded size nor the part list can be read, so nothing counts as sent, although
  // an upload id is recorded.
  EXPECT_EQ(sa.bytesSent, 0);
  EXPECT_EQ(sa.partsRecorded, 0);
  EXPECT_EQ(sa.percent, 0);
  EXPECT_EQ(sa.uploadId, "u-1");
  EXPECT_FALSE(sa.resumable);  // no digest recorded, and the file is gone
  EXPECT_EQ(sa.error, "boom");
  const UploadSummary& sb = list[1];
  EXPECT_EQ(sb.path, b);
  EXPECT_FALSE(sb.start);
  EXPECT_EQ(sb.state, UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
}

TEST_F(Control, CancelStopsARunningUploadAtOnce) {
  struct Case {
    const char* what;
    int64_t size;
  } cases[] = {{"multipart", kMulti}, {"whole file", kWhole}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "cancel" + std::to_string(n++);
    std::string path = makeFile(key + ".bin", c.size, 13);
    s3_ = std::make_shared<testing::FakeS3Client>();
    s3_->part_bytes_before_gate = MiB;
    // Part 1 goes through and is recorded; the others hang at the store.
    s3_->CloseGate(c.size > kMultipartThreshold ? std::set<int>{2, 3} : std::set<int>{});
    ASSERT_TRUE(put(path, key));
    // In the multipart case parts 2 and 3 are held, which makes two waiters; the whole-file upload
    // has a single request to hold.
    s3_->WaitForWaiters(c.size > kMultipartThreshold ? 2 : 1);
    if (c.size > kMultipartThreshold) {
      // The part's record may be written some time after the store took the part, so it is polled
      // for. Cancelling sooner could miss the case where recorded parts have to be dropped.
      ASSERT_TRUE(eventually([&] { return record(storage::keyParts(path)).has_value(); }));
    }
    // Leaves only what the cancel logs, so the error messages can be compared as a complete list
    // below.
    logs_.Clear();
    // Nothing held at the store answers: the stop must not wait for it.
    auto done = std::async(std::launch::async, [&] { return manager_->CancelUpload(path, {}); });
    // The gate is still closed here. A cancel that waited for the held requests would run into the
    // 5 s limit instead of returning.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    s3_->OpenGate();
    auto outcome = done.get();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, CancelOutcome::kStopped);
    EXPECT_EQ(s3_->Waiting(), 0);
    EXPECT_TRUE(logs_.Has(Level::kInfo, "Cancel upload file: " + path));
    EXPECT_EQ(logs_.Messages(Level::kError),
              std::vector<std::string>{"Upload file failed: Upload canceled"});
    EXPECT_FALSE(logs_.Contains("interrupted"));

    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
    auto s = entry(path);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->running);
    EXPECT_EQ(s->error, "Upload canceled");
    EXPECT_FALSE(s->resumable);
    EXPECT_EQ(s->uploadId, "");
    // Part 1 had reached the store, but aborting the multipart upload gives it up, so it no longer
    // counts as sent.
    EXPECT_EQ(s->bytesSent, 0);
    EXPECT_TRUE(s->end);
    // The multipart upload is aborted; only the history records stay.
    EXPECT_TRUE(s3_->OpenUploads().empty());
    // A whole-file upload has no multipart upload at the store, so there is nothing to abort for
    // it.
    EXPECT_EQ(s3_->CallsOf("abort").size(), c.size > kMultipartThreshold ? 1u : 0u);
    EXPECT_TRUE(s3_->CallsOf("complete").empty());
    // Read straight from the store, to tell records that were dropped from records the list merely
    // does not show.
    auto left = storage::ReadPathRecords(*db_, path);
    EXPECT_FALSE(left.uploadId || left.parts || left.uploadedSize || left.fileSize ||
                 left.fileSha256 || left.request);
    EXPECT_EQ(left.error, "Upload canceled");
    EXPECT_TRUE(left.state && left.info);

    // The second call discards what the first left; the third finds nothing.
    auto second = manager_->CancelUpload(path, {});
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, CancelOutcome::kDiscarded);
    EXPECT_FALSE(entry(path));
    EXPECT_TRUE(storage::ReadPathRecords(*db_, path).empty());
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
    EXPECT_EQ(manager_->GetProgress(path), 0);
    auto third = manager_->CancelUpload(path, {});
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().code(), base::Code::kNotFound);
    EXPECT_EQ(third.error().text(), "No upload of file: " + path);
    // The path takes a new upload.
    ASSERT_TRUE(put(path, key));
    manager_->WaitIdle();
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
  }
}

TEST_F(Control, CancelsAtOnceStopOnceAndAllSucceed) {
  std::string path = makeFile("twice.bin", kMulti, 14);
  // The abort at the store is held, so the first cancel is still under way
  // while the others come.
  std::promise<void> aborting, release;
  // Shared because the fault callback keeps its own copy, and a plain future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  s3_->abort_fault = [&, released]() -> std::optional<base::Error> {
    // A promise can be set only once, so a second abort would throw here as well as break the
    // count checked at the end.
    aborting.set_value();
    released.wait();
    return std::nullopt;
  };
  s3_->CloseGate();
  ASSERT_TRUE(put(path, "twice"));
  s3_->WaitForWaiters(3);
  std::vector<std::future<base::Result<CancelOutcome>>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return manager_->CancelUpload(path, {}); }));
  // Once this returns, the first cancel is inside its abort. The calls started next are therefore
  // sure to find a cancel under way.
  aborting.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return manager_->CancelUpload(path, {}); }));
  }
  // They wait for the first one: none can answer while its abort is held.
  for (auto& c : calls) {
    // A timeout is the wanted result: a call that answered now would report a stop that has not
    // finished.
    EXPECT_EQ(c.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  }
  release.set_value();
  for (auto& c : calls) {
    auto outcome = c.get();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, CancelOutcome::kStopped);
  }
  s3_->OpenGate();
  // Four calls share one stop: one abort at the store and one failure message, while each of them
  // reports kStopped.
  EXPECT_EQ(s3_->CallsOf("abort").size(), 1u);
  EXPECT_EQ(logs_.Messages(Level::kError),
            std::vector<std::string>{"Upload file failed: Upload canceled"});
  EXPECT_EQ(entry(path)->error, "Upload canceled");
}

TEST_F(Control, DiscardAbortsWhatAFailedUploadLeftOpen) {
  std::string path = makeFile("left.bin", kMulti, 15);
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    // Failing a part in the middle ends the upload but leaves the multipart upload open at the
    // store, which is the state the discard has to deal with.
    if (p == 2) return base::Error("connection reset");
    return std::nullopt;
  };
  ASSERT_TRUE(put(path, "left"));
  manager_->WaitIdle();
  ASSERT_EQ(s3_->OpenUploads().size(), 1u);
  std::string id = s3_->OpenUploads()[0];
  // The manager that ran the upload is gone, so the discard has to find the upload id and the
  // destination in the records.
  restart();
  // The user removed the file after the failure: its records still name it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The upload id is still recorded, but without the file there is nothing to continue from.
  EXPECT_FALSE(entry(path)->resumable);

  // The store does not take the abort: nothing is dropped, the error says why.
  s3_->abort_fault = [] { return std::optional(base::Error("Service Unavailable")); };
  auto refused = manager_->CancelUpload(path, prepare());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "abort multipart upload: " + id + ": Service Unavailable");
  EXPECT_TRUE(logs_.Has(Level::kWarning, "Abort multipart upload: " + id + " of: " + path +
                                             " err: Service Unavailable"));
  // The id must outlive a refused abort: without it a later cancel could not name the multipart
  // upload that is still open.
  EXPECT_EQ(record(storage::keyUploadId(path)), id);
  // Nor when the platform gives no client.
  auto noClient =
      manager_->CancelUpload(path,
                             [](const storage::UploadRequestRecord&,
                                const base::Context::Ptr&) -> base::Result<Destination> {
                               return base::Fail("get minio client failed: platform down");
                             });
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().text(),
            "abort multipart upload: " + id + ": get minio client failed: platform down");
  EXPECT_TRUE(entry(path));

  s3_->abort_fault = nullptr;
  // The refused attempt has already added an entry; clearing it lets the size check below count
  // just the next call.
  prepared_.clear();
  auto outcome = manager_->CancelUpload(path, prepare());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, CancelOutcome::kDiscarded);
  ASSERT_EQ(prepared_.size(), 1u);
  // The callback must receive the destination as the upload was given it, since the client for the
  // abort is made from these fields.
  EXPECT_EQ(prepared_[0].recordName, kRecord);
  EXPECT_EQ(prepared_[0].filename, "left.name");
  EXPECT_EQ(prepared_[0].storageUri, "storage://bkt/left");
  EXPECT_TRUE(s3_->OpenUploads().empty());
  EXPECT_EQ(s3_->CallsOf("abort").back().upload_id, id);
  EXPECT_TRUE(storage::ReadPathRecords(*db_, path).empty());
  EXPECT_FALSE(entry(path));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Discard upload file: " + path));

  // A recorded upload the store no longer knows counts as aborted.
  ASSERT_TRUE(db_->Put(storage::keyUploadId(path), "gone-already"));
  // The discard above dropped this record too. It has to be put back, because without a
  // destination no client would be prepared and the abort would not be tried.
  ASSERT_TRUE(db_->Put(storage::keyUploadInfo(path),
                       storage::EncodeUploadInfo({kRecord, "n", "storage://bkt/left"})));
  EXPECT_TRUE(manager_->CancelUpload(path, prepare()));
  EXPECT_TRUE(storage::ReadPathRecords(*db_, path).empty());
}

TEST_F(Control, DiscardOfRecordsThatNameNoDestination) {
  // An older version's records: an upload id and nothing that says where.
  const std::string path = dir_ + "/older.bin";
  ASSERT_TRUE(db_->Put(storage::keyUploadId(path), "u-9"));
  ASSERT_TRUE(db_->Put(storage::keyUploadState(path), "FAILED"));
  auto outcome = manager_->CancelUpload(path, prepare());
  ASSERT_TRUE(outcome) << outcome.error().text();
  // With no destination recorded there is nothing to prepare a client from, so the callback is not
  // called. Unlike after a failed abort, the records still go; otherwise the path could never be
  // cleared.
  EXPECT_TRUE(prepared_.empty());
  EXPECT_TRUE(logs_.Has(Level::kWarning, "Recorded upload: u-9 of: " + path +
                                             " cannot be aborted: its destination is unknown"));
  EXPECT_TRUE(storage::ReadPathRecords(*db_, path).empty());
}

TEST_F(Control, UnknownPathIsNotFound) {
  // A path never uploaded, an empty one and a relative one all get the same answer, so odd input
  // is not a separate kind of error.
  for (const std::string& path : {dir_ + "/never.bin", std::string(), std::string("rel/x")}) {
    auto st = manager_->CancelUpload(path, prepare());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), base::Code::kNotFound) << path;
  }
  EXPECT_TRUE(prepared_.empty());
  EXPECT_TRUE(s3_->Calls().empty());
}

TEST_F(Control, CancelDuringTheDigestCheck) {
  // A large sparse file: its digest takes long enough to be caught.
  std::string path = dir_ + "/hashing.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file without writing data, so the test gets 512 MiB to hash without having to
  // write them.
  ASSERT_EQ(::ftruncate(fd, 512 * MiB), 0);
  ::close(fd);
  auto upload = std::async(std::launch::async, [&] {
    return manager_->FPutObject(s3_, path, {"bkt", "h"}, std::string(64, '0'), {},
                                {kRecord, "h", "storage://bkt/h"});
  });
  // Starts as a failure, so that the check after the loop also works if no cancel ever succeeded.
  base::Result<CancelOutcome> outcome = base::Fail("not yet");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    outcome = manager_->CancelUpload(path, prepare());
    // NotFound means that the upload call has not registered the path yet, or has already ended,
    // so the cancel is tried again. Success or another error ends the loop.
    if (outcome || outcome.error().code() != base::Code::kNotFound) break;
    if (upload.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
  }
  // Waits for the upload call to return before the test can skip or fail, so its thread is
  // finished with the file and the manager by then.
  auto st = upload.get();
  if (!outcome)
    GTEST_SKIP() << "the digest ended before a cancel caught it: " << outcome.error().text()
                 << " / " << (st ? "ok" : st.error().text());
  EXPECT_EQ(*outcome, CancelOutcome::kStopped);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Upload canceled");
  // Nothing was accepted: no record, no request to the store.
  EXPECT_TRUE(storage::ReadPathRecords(*db_, path).empty());
  // The digest check comes before any transfer, so a cancel during it leaves the store untouched.
  EXPECT_TRUE(s3_->Calls().empty());
}

TEST_F(Control, UnusableStoreStillListsAndForgets) {
  // Opens the database first and keeps it open. LevelDB lets one holder at a time use a directory,
  // so the manager's own store cannot open it and the upload is tracked in memory.
  auto holder = storage::DB::Open(dir_ + "/held/db");
  ASSERT_TRUE(holder);
  db_->OpenAt(dir_ + "/held/db");
  ASSERT_FALSE(db_->opened());
  std::string path = makeFile("mem.bin", kWhole, 16);
  // Makes the upload fail, so the state, the error text and both times must all be kept without a
  // store.
  s3_->put_fault = [] { return std::optional(base::Error("Access Denied.")); };
  ASSERT_TRUE(put(path, "mem"));
  manager_->WaitIdle();
  auto s = entry(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, UploadStateEnum::FAILED);
  EXPECT_EQ(s->error, "Access Denied.");
  EXPECT_EQ(s->bytesTotal, kWhole);
  EXPECT_TRUE(s->start && s->end);
  // A whole-file upload leaves no multipart upload to abort, so the discard only has to forget
  // what memory holds.
  auto outcome = manager_->CancelUpload(path, prepare());
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, CancelOutcome::kDiscarded);
  EXPECT_FALSE(entry(path));
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
}

}  // namespace
}  // namespace wukd::manager
