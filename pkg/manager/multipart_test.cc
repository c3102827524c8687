/*
 * Checks the multipart upload from its arithmetic up to whole transfers through the engine. The
 * plain tests feed sizes to the layout and percentage functions. The fixture tests run upload()
 * against a fake object store and then compare four things: the stored object, the calls the store
 * saw, the bookkeeping records left behind and the log text. A resume test runs upload() twice on
 * one path: a fault callback breaks the first attempt, and it must be cleared before the second.
 * Calls accumulate across attempts, so such tests note a count beforehand and look at what came
 * after it.
 */
#include "pkg/manager/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "pkg/manager/testing/upload_fixture.h"

namespace wukd::manager {
namespace {

using logging::Level;
using storage::keyFileSha256;
using storage::keyFileSize;
using storage::keyParts;
using storage::keyPartSize;
using storage::keyPercent;
using storage::keyUploadedSize;
using storage::keyUploadId;

// Covers the edges of the division into parts: one byte over a full part, an exact multiple, and
// one part too many. 16777217 bytes give part 1 with 16777216 bytes at offset 0, and part 2 with
// the single byte at offset 16777216.
TEST(PartLayout, Sizes) {
  auto two = computePartLayout(16777217, kDefaultPartSize);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->totalPartsCount, 2);
  EXPECT_EQ(two->Length(1), 16777216);
  EXPECT_EQ(two->Offset(2), 16777216);
  EXPECT_EQ(two->Length(2), 1);
  EXPECT_EQ(two->lastPartNumber, 2);

  // 5368709120 is exactly 320 times 16777216, so the last part is full and starts one part size
  // before the end.
  auto max = computePartLayout(5368709120, kDefaultPartSize);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->totalPartsCount, 320);
  EXPECT_EQ(max->lastPartSize, 16777216);
  EXPECT_EQ(max->Offset(320), 5368709120 - 16777216);

  // An exact multiple must not gain an empty third part: lastPartSize is the full 16777216 here,
  // not 0.
  auto even = computePartLayout(2 * 16777216, kDefaultPartSize);
  ASSERT_TRUE(even);
  EXPECT_EQ(even->totalPartsCount, 2);
  EXPECT_EQ(even->lastPartSize, 16777216);

  // More parts than the object store takes.
  auto tooMany = computePartLayout(10000 * kDefaultPartSize + 1, kDefaultPartSize);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(),
            "invalid part layout: size 167772160001 needs 10001 parts of 16777216 bytes");
}

// Runs partSizeFor and computePartLayout together, as the first only picks a size and the second
// shows whether it fits. At 167772160000 bytes 16 MiB still gives exactly 10000 parts; one byte
// more would need 10001, so the size steps to 17 MiB and the count drops to 9412. For 1024 GiB,
// 1048576 MiB over 10000 parts is 104.86 MiB, rounded up to 105.
TEST(PartLayout, SixteenMiBUpTo10000PartsThenTheSmallestMiBMultipleThatFits) {
  // Both units are 64-bit, so products such as 1024 * GiB in the table are computed without
  // overflowing int.
  const int64_t GiB = 1 << 30, MiB = 1 << 20;
  struct Case {
    int64_t size;
    int64_t partSize, parts, lastPart;
  } cases[] = {
      {5 * GiB, 16 * MiB, 320, 16 * MiB},
      {5 * GiB + 1, 16 * MiB, 321, 1},
      {167772160000, 16 * MiB, 10000, 16 * MiB},  // 156.25 GiB: 10000 parts of 16 MiB
      {167772160001, 17 * MiB, 9412, 167772160001 - 9411 * 17 * MiB},
      {1024 * GiB, 105 * MiB, 9987, 1024 * GiB - 9986 * 105 * MiB},
      {5497558138880, 525 * MiB, 9987, 5497558138880 - 9986 * 525 * MiB},  // 5 TiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    int64_t partSize = partSizeFor(c.size);
    EXPECT_EQ(partSize, c.partSize);
    EXPECT_EQ(partSize % MiB, 0);
    auto l = computePartLayout(c.size, partSize);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->totalPartsCount, c.parts);
    EXPECT_LE(l->totalPartsCount, kMaxPartsCount);
    EXPECT_EQ(l->lastPartSize, c.lastPart);
    // The last part must end exactly at the end of the file, which catches a wrong lastPartSize as
    // well as a wrong part count.
    EXPECT_EQ(l->Offset(l->lastPartNumber) + l->lastPartSize, c.size);
    // The smallest: one MiB less needs more than 10000 parts.
    if (partSize > kDefaultPartSize) {
      // This is a rounded-up division by the next smaller size, d = partSize - MiB, written as
      // (size + d - 1) / d. For 167772160001 bytes d is 16 MiB and the result 10001, so 17 MiB
      // really is the smallest that fits. The 16 MiB cases are skipped because kDefaultPartSize is
      // the floor even when a smaller size would do.
      EXPECT_GT((c.size + partSize - MiB - 1) / (partSize - MiB), kMaxPartsCount);
    }
  }

  // One byte above 5 TiB: the object store's limit for an object.
  auto over = computePartLayout(5497558138881, kDefaultPartSize);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "Your proposed upload size \u20185497558138881\u2019 exceeds the maximum allowed "
            "object size \u20185497558138880\u2019 for single PUT operation.");
}

// The percentages are compared exactly, without a tolerance. That works because storedPercent
// reads its result back from two-decimal text, which gives the same double as the literal in the
// table. Rounding can reach 100 before the end: 16777216 of 16777217 bytes is 99.999994, written
// as 100.00.
TEST(StoredPercent, TwoDecimalsAsPrintfRounds) {
  struct Case {
    int64_t uploaded, total;
    double want;
  } cases[] = {
      {1, 3, 33.33},
      {2, 3, 66.67},
      {1, 8, 12.5},
      {1, 1600, 0.06},  // 0.0625 exactly: ties to even
      {3, 1600, 0.19},  // 0.1875 exactly: ties to even
      {16777216, 16777217, 100},
      {16777216, 5 * 16777216, 20},
      {3 * 16777216, 100000000, 50.33},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storedPercent(c.uploaded, c.total), c.want) << c.uploaded << "/" << c.total;
  }
}

// Calls FMultipartPutObject directly, so kMultipartThreshold plays no part and files of a few KiB
// are still cut into parts. Every upload() goes to the same bucket and key, while the bookkeeping
// is kept per local path; tests that loop over cases therefore use a new file name each time.
class Multipart : public testing::UploadFixture {
 protected:
  // 1 KiB keeps files tiny and the expected numbers easy to follow: three recorded parts are 3072
  // bytes.
  static constexpr int64_t kPart = 1024;

  // With threads = 1 the parts go out in order, so a fault at part n leaves exactly parts 1 to n-1
  // recorded. With the default of four the order of completion is open, and tests must sort or
  // count instead.
  MultipartPutOptions smallParts(int threads = 4) {
    MultipartPutOptions o;
    o.userTags = {{"record", "r1"}, {"name", "a b"}};
    o.partSize = kPart;
    o.numThreads = threads;
    return o;
  }
  // Size and digest are taken from the file at each call, so a file rewritten between two attempts
  // is presented with its new values. The file has to exist, since file_size throws otherwise;
  // tests with a missing file or a made-up size call the manager themselves.
  base::Status upload(const std::string& path, MultipartPutOptions opts,
                      base::Context::Ptr ctx = base::Context::Background()) {
    auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    return manager_->FMultipartPutObject(ctx, s3_, "bkt", "obj/key.bin", path, size, shaOf(path),
                                         std::move(opts));
  }
  // The bookkeeping records of `path` that exist, by key.
  std::map<std::string, std::string> bookkeeping(const std::string& path) {
    std::map<std::string, std::string> out;
    for (const auto& k : {keyUploadId(path), keyParts(path), keyUploadedSize(path),
                          keyFileSize(path), keyFileSha256(path), keyPartSize(path)}) {
      if (auto v = record(k)) out[k] = *v;
    }
    return out;
  }
  // Returns the numbers in the order of the record, which need not be ascending with several
  // workers. A missing record and one that does not parse both give an empty list, so an empty
  // result alone cannot tell them apart.
  std::vector<int> recordedPartNumbers(const std::string& path) {
    std::vector<int> out;
    auto parts = storage::ParseParts(record(keyParts(path)).value_or("[]"));
    if (parts) {
      for (const auto& p : *parts) out.push_back(p.PartNumber);
    }
    return out;
  }
};

// 5 * 1024 + 100 bytes make six parts, the last with 100 bytes. This is the reference run without
// faults or earlier records; the later tests differ from it by one disturbance each.
TEST_F(Multipart, FirstUploadSendsEveryPartAndCleansUp) {
  std::string path = makeFile("a.txt", 5 * kPart + 100);
  ASSERT_TRUE(upload(path, smallParts()));

  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  auto creates = s3_->CallsOf("create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].options.content_type, "");  // initiation goes as octet-stream
  EXPECT_EQ(creates[0].options.user_tags, smallParts().userTags);
  EXPECT_EQ(s3_->PartNumbersSent(), (std::set<int>{1, 2, 3, 4, 5, 6}));
  for (const auto& c : s3_->CallsOf("part")) {
    EXPECT_EQ(c.offset, (c.part_number - 1) * kPart);
    EXPECT_EQ(c.length, c.part_number == 6 ? 100 : kPart);
  }
  auto completes = s3_->CallsOf("complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].completed, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The content type is expected on the completion call, while the user tags go with both the
  // initiation and the completion.
  EXPECT_EQ(completes[0].options.content_type, "text/plain");
  EXPECT_EQ(completes[0].options.user_tags, smallParts().userTags);
  EXPECT_TRUE(s3_->CallsOf("abort").empty());

  // Only the percent record stays.
  EXPECT_TRUE(bookkeeping(path).empty());
  EXPECT_EQ(record(keyPercent(path)), "100");

  // A first upload finds no records, and that is a warning rather than a failure. The order shows
  // how the lookups run: upload id, uploaded size, then parts. File size, digest and part size add
  // no warning of their own here.
  auto warns = logs_.Messages(Level::kWarning);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0], "Get upload id by: " + keyUploadId(path) + " warn: leveldb: not found");
  EXPECT_EQ(warns[1],
            "Get uploaded size by: " + keyUploadedSize(path) + " warn: leveldb: not found");
  EXPECT_EQ(warns[2], "Get uploaded parts by: " + keyParts(path) + " warn: leveldb: not found");
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Get upload id: upload-1 by: " + keyUploadId(path)));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Get uploaded size: 0 by: " + keyUploadedSize(path)));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Get uploaded parts: [] by: " + keyParts(path)));
  for (int p = 1; p <= 6; ++p) {
    EXPECT_TRUE(logs_.Has(Level::kInfo, base::Sprintf("Part: %d need to upload", p)));
  }
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Upload progress: 100%"));
}

// Stops a three-part upload after two parts to see what the records look like in between. 2048 of
// 3072 bytes is 66.666 percent, stored as 66.67.
TEST_F(Multipart, RecordsAfterEachPart) {
  std::string path = makeFile("r.bin", 3 * kPart);
  // One worker and a refusal of part 3: the records show parts 1 and 2.
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p == 3) return base::Error("connection reset");
    return std::nullopt;
  };
  auto st = upload(path, smallParts(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connection reset");

  auto rec = bookkeeping(path);
  EXPECT_EQ(rec[keyUploadId(path)], "upload-1");
  auto parts = s3_->UploadOf("upload-1");
  ASSERT_TRUE(parts);
  // The record is compared as exact text, including the empty checksum fields, because a later
  // attempt has to read what an earlier one left. Each ETag must be that of the bytes the store
  // received for the part.
  EXPECT_EQ(rec[keyParts(path)],
            "[{\"PartNumber\":1,\"ETag\":\"" + testing::FakeS3Client::etagOf(parts->parts[1]) +
                "\",\"ChecksumCRC32\":\"\",\"ChecksumCRC32C\":\"\",\"ChecksumSHA1\":\"\","
                "\"ChecksumSHA256\":\"\"},{\"PartNumber\":2,\"ETag\":\"" +
                testing::FakeS3Client::etagOf(parts->parts[2]) +
                "\",\"ChecksumCRC32\":\"\",\"ChecksumCRC32C\":\"\",\"ChecksumSHA1\":\"\","
                "\"ChecksumSHA256\":\"\"}]");
  EXPECT_EQ(rec[keyUploadedSize(path)], "2048");
  EXPECT_EQ(rec[keyFileSize(path)], "3072");
  EXPECT_EQ(rec[keyFileSha256(path)], shaOf(path));
  EXPECT_EQ(record(keyPercent(path)), "66.67");
  // The list grows by one part per message, so a record is made after each part and not once at
  // the end.
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Already uploaded parts: [1]"));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Already uploaded parts: [1 2]"));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Upload progress: 33.33%"));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Upload progress: 66.67%"));
  // A failed part keeps the upload open for the next attempt.
  EXPECT_TRUE(s3_->CallsOf("abort").empty());
  EXPECT_FALSE(parts->aborted);
}

// Six parts and four workers: 1 to 4 are handed out, 5 and 6 wait. The failure of part 2 must
// neither discard the other three nor let 5 and 6 start, and the error reported is the one of part
// 2.
TEST_F(Multipart, FailedPartStopsHandingOutAndRecordsThePartsInFlight) {
  std::string path = makeFile("inflight.bin", 6 * kPart);
  // Parts 1, 3 and 4 are in flight when part 2 is refused.
  s3_->CloseGate({1, 3, 4});
  s3_->part_fault = [this](int p) -> std::optional<base::Error> {
    if (p != 2) return std::nullopt;
    // The refusal is held back until parts 1, 3 and 4 wait at the gate. Without this, part 2 could
    // fail before 3 or 4 was handed out, and the set of recorded parts would change from run to
    // run.
    s3_->WaitForWaiters(3);
    return base::Error("connection reset by peer");
  };
  auto done = std::async(std::launch::async, [&] { return upload(path, smallParts()); });
  s3_->WaitForWaiters(3);
  // Nothing is reported while parts are still in flight, and the upload is
  // already recorded although no part has completed.
  bool early = done.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  // The snapshot must be taken before the gate opens, as the released parts start to add their own
  // records at once.
  auto rec = bookkeeping(path);
  s3_->OpenGate();
  EXPECT_FALSE(early);
  // Parts and uploaded size are absent because no part has completed. Id, file size, digest and
  // part size are already there, so even a process that stopped now would leave an upload that can
  // be resumed.
  EXPECT_EQ(rec, (std::map<std::string, std::string>{{keyUploadId(path), "upload-1"},
                                                     {keyFileSize(path), "6144"},
                                                     {keyFileSha256(path), shaOf(path)},
                                                     {keyPartSize(path), "1024"}}));
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "connection reset by peer");
  // The parts in flight were taken by the store and recorded; no later part
  // was handed out after the failure.
  auto recorded = recordedPartNumbers(path);
  // The gate releases three parts together and they may finish in any order, so the record is
  // sorted before it is compared.
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(s3_->PartNumbersSent(), (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(record(keyUploadedSize(path)), "3072");
  EXPECT_EQ(s3_->OpenUploads(), std::vector<std::string>{"upload-1"});

  s3_->part_fault = nullptr;
  // Calls before this index belong to the failed attempt. The loop below sees just the second one,
  // which must reuse upload-1 and send 2, 5 and 6.
  size_t callsBefore = s3_->Calls().size();
  ASSERT_TRUE(upload(path, smallParts()));
  std::set<int> sentAgain;
  auto calls = s3_->Calls();
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].op, "create");
    if (calls[i].op == "part") sentAgain.insert(calls[i].part_number);
  }
  EXPECT_EQ(sentAgain, (std::set<int>{2, 5, 6}));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  EXPECT_TRUE(s3_->OpenUploads().empty());
  EXPECT_TRUE(bookkeeping(path).empty());
}

// A failed upload is normally left open for the next attempt, but that needs a recorded id. When
// the store takes no record, no later attempt could find the upload again, so the engine has to
// abort it itself. Both places of failure are covered, a part and the completion.
TEST_F(Multipart, UploadRecordedNowhereIsAborted) {
  struct Case {
    const char* what;
    std::function<void()> fault;
  } cases[] = {
      {"a part fails",
       [this] {
         s3_->part_fault = [](int p) -> std::optional<base::Error> {
           if (p == 2) return base::Error("reset");
           return std::nullopt;
         };
       }},
      {"completion fails",
       [this] { s3_->complete_fault = [] { return std::optional(base::Error("unavailable")); }; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = makeFile("unrecorded" + std::to_string(n++) + ".bin", 3 * kPart);
    // The path is a regular file, so no directory can exist below it and opening the store there
    // fails.
    db_->OpenAt(path + "/not/a/dir");  // an unopened store takes no record
    ASSERT_FALSE(db_->opened());
    // A new client per case starts its ids at upload-1 again, which the log check relies on. The
    // fault is set through s3_ and so has to come after this line, or it would land on the client
    // of the case before.
    s3_ = std::make_shared<testing::FakeS3Client>();
    c.fault();
    ASSERT_FALSE(upload(path, smallParts(1)));
    ASSERT_EQ(s3_->CallsOf("create").size(), 1u);
    EXPECT_EQ(s3_->CallsOf("abort").size(), 1u);
    EXPECT_TRUE(s3_->OpenUploads().empty());
    EXPECT_TRUE(logs_.Has(Level::kWarning, "Multipart upload: upload-1 of: " + path +
                                               " is recorded nowhere, aborting it"));
  }
}

// 5 * 1024 + 1 bytes make six parts, the last of one byte. The first attempt records 1 to 3, the
// second must send 4 to 6 under the same id, and the completion must still name all six, the first
// three from the record.
TEST_F(Multipart, ResumesWithTheRecordedUploadAndSendsOnlyMissingParts) {
  std::string path = makeFile("resume.bin", 5 * kPart + 1);
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p >= 4) return base::Error("connection reset by peer");
    return std::nullopt;
  };
  ASSERT_FALSE(upload(path, smallParts(1)));
  EXPECT_EQ(recordedPartNumbers(path), (std::vector<int>{1, 2, 3}));

  s3_->part_fault = nullptr;
  logs_.Clear();
  size_t callsBefore = s3_->Calls().size();
  ASSERT_TRUE(upload(path, smallParts()));

  std::vector<int> sentAgain;
  std::string idUsed;
  const auto calls = s3_->Calls();  // a copy: Calls() returns by value
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    const auto& c = calls[i];
    EXPECT_NE(c.op, "create");
    if (c.op == "part") {
      sentAgain.push_back(c.part_number);
      EXPECT_EQ(c.upload_id, "upload-1");
    }
  }
  std::sort(sentAgain.begin(), sentAgain.end());
  EXPECT_EQ(sentAgain, (std::vector<int>{4, 5, 6}));
  auto completes = s3_->CallsOf("complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].upload_id, "upload-1");
  EXPECT_EQ(completes[0].completed, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  EXPECT_TRUE(bookkeeping(path).empty());

  for (int p = 1; p <= 3; ++p) {
    EXPECT_TRUE(logs_.Has(Level::kInfo, base::Sprintf("Part: %d already uploaded", p)));
    EXPECT_FALSE(logs_.Has(Level::kInfo, base::Sprintf("Part: %d need to upload", p)));
  }
  for (int p = 4; p <= 6; ++p) {
    EXPECT_TRUE(logs_.Has(Level::kInfo, base::Sprintf("Part: %d need to upload", p)));
  }
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Get uploaded size: 3072 by: " + keyUploadedSize(path)));
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Get uploaded parts: [1 2 3] by: " + keyParts(path)));
  // No warning at all shows that the records were found and agreed with each other: three parts
  // and 3072 bytes.
  EXPECT_TRUE(logs_.Messages(Level::kWarning).empty());
}

// Part numbers mean nothing without the part size. Recorded parts 1 to 3 cover bytes 0 to 3071;
// with 3 KiB parts, part 1 alone would cover that range and the file would have just two parts.
// Mixing the two layouts would give a broken object, so the recorded size wins over the requested
// one.
TEST_F(Multipart, ResumeKeepsTheLayoutTheUploadBeganWith) {
  std::string path = makeFile("layout.bin", 5 * kPart + 1);
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p >= 4) return base::Error("connection reset by peer");
    return std::nullopt;
  };
  ASSERT_FALSE(upload(path, smallParts(1)));
  EXPECT_EQ(record(keyPartSize(path)), "1024");

  // Another part size asked for now: the recorded layout still decides.
  s3_->part_fault = nullptr;
  size_t callsBefore = s3_->Calls().size();
  MultipartPutOptions other = smallParts();
  other.partSize = 3 * kPart;
  ASSERT_TRUE(upload(path, other));
  const auto calls = s3_->Calls();
  std::map<int, std::pair<int64_t, int64_t>> sent;  // part -> offset, length
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    if (calls[i].op == "part") sent[calls[i].part_number] = {calls[i].offset, calls[i].length};
  }
  // The offsets are 3072, 4096 and 5120, all multiples of the recorded 1024 and not of the 3072
  // asked for.
  EXPECT_EQ(sent, (std::map<int, std::pair<int64_t, int64_t>>{
                      {4, {3 * kPart, kPart}}, {5, {4 * kPart, kPart}}, {6, {5 * kPart, 1}}}));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  EXPECT_TRUE(bookkeeping(path).empty());
}

TEST_F(Multipart, RecordWithoutAPartSizeResumesIn16MiBParts) {
  // Records as a daemon that knew only 16 MiB parts left them: upload id,
  // parts, sizes and digest, no part size.
  const int64_t mib16 = kDefaultPartSize;
  std::string path = makeFile("old.bin", 2 * mib16 + 5);
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p >= 2) return base::Error("connection reset by peer");
    return std::nullopt;
  };
  MultipartPutOptions first = smallParts(1);
  first.partSize = 0;  // the default layout
  ASSERT_FALSE(upload(path, first));
  EXPECT_EQ(recordedPartNumbers(path), (std::vector<int>{1}));
  storage::Batch b;
  // Only the part size goes; id, parts, sizes and digest stay valid, so the resume depends on the
  // fallback to kDefaultPartSize alone. Recorded part 1 then covers the first 16 MiB.
  b.Delete(keyPartSize(path));
  ASSERT_TRUE(db_->Write(b));

  s3_->part_fault = nullptr;
  size_t callsBefore = s3_->Calls().size();
  ASSERT_TRUE(upload(path, smallParts()));  // asks for 1 KiB parts
  const auto calls = s3_->Calls();
  std::map<int, std::pair<int64_t, int64_t>> sent;
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].op, "create");
    if (calls[i].op == "part") sent[calls[i].part_number] = {calls[i].offset, calls[i].length};
  }
  EXPECT_EQ(sent,
            (std::map<int, std::pair<int64_t, int64_t>>{{2, {mib16, mib16}}, {3, {2 * mib16, 5}}}));
  auto completes = s3_->CallsOf("complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].completed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  EXPECT_TRUE(bookkeeping(path).empty());
}

// 20003 bytes in parts of 10000 make three parts, and the first attempt records part 1. At a part
// size of 1 the file would need 20003 parts, above the limit of 10000. In each case the recorded
// parts cannot be placed, so the old upload is given up and a new one is created.
TEST_F(Multipart, RecordedPartSizeThatCannotCutTheFileStartsAnew) {
  // Not a size, no size, and one that needs more parts than the store takes.
  for (const char* bad : {"x", "0", "1"}) {
    SCOPED_TRACE(bad);
    std::string path = makeFile(std::string("badsize-") + bad, 20000 + 3);
    MultipartPutOptions big = smallParts(1);
    big.partSize = 10000;
    s3_->part_fault = [](int p) -> std::optional<base::Error> {
      if (p >= 2) return base::Error("connection reset by peer");
      return std::nullopt;
    };
    ASSERT_FALSE(upload(path, big));
    s3_->part_fault = nullptr;
    // The id is read from the record, since the cases share one client and the number keeps
    // counting up. It has to be known before the second attempt, which removes the record.
    std::string id = record(keyUploadId(path)).value_or("");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(db_->Put(keyPartSize(path), bad));
    size_t createsBefore = s3_->CallsOf("create").size();
    ASSERT_TRUE(upload(path, big));
    EXPECT_EQ(s3_->CallsOf("create").size(), createsBefore + 1);
    // The abandoned upload must be aborted: once its record is replaced, nothing would lead back
    // to it.
    EXPECT_TRUE(s3_->UploadOf(id)->aborted);
    EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
    EXPECT_TRUE(bookkeeping(path).empty());
  }
}

// The parts all arrive and just the completion fails, so the records have to survive it. The next
// attempt then has nothing to send and goes straight to completing, with no abort in between.
TEST_F(Multipart, AllPartsRecordedCompletesAtOnce) {
  std::string path = makeFile("done.bin", 2 * kPart + 5);
  s3_->complete_fault = [] { return std::optional(base::Error("service unavailable")); };
  auto st = upload(path, smallParts());
  ASSERT_FALSE(st);
  EXPECT_EQ(recordedPartNumbers(path).size(), 3u);
  EXPECT_TRUE(s3_->CallsOf("abort").empty());

  s3_->complete_fault = nullptr;
  size_t partsBefore = s3_->CallsOf("part").size();
  ASSERT_TRUE(upload(path, smallParts()));
  EXPECT_EQ(s3_->CallsOf("part").size(), partsBefore);  // nothing sent again
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  EXPECT_TRUE(bookkeeping(path).empty());
  EXPECT_EQ(record(keyPercent(path)), "100");
}

// The records still name upload-1 and part 1, but the store no longer has either. The caller must
// not see this as a failure: one upload() call notices the loss, drops the recorded part and sends
// all three again under upload-2.
TEST_F(Multipart, GoneUploadStartsAnewInTheSameAttempt) {
  std::string path = makeFile("gone.bin", 3 * kPart);
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p == 2) return base::Error("timeout");
    return std::nullopt;
  };
  ASSERT_FALSE(upload(path, smallParts(1)));
  ASSERT_EQ(recordedPartNumbers(path), (std::vector<int>{1}));
  // The store forgets the upload (expired, or aborted elsewhere).
  ASSERT_TRUE(s3_->AbortMultipartUpload("bkt", "obj/key.bin", "upload-1"));
  s3_->part_fault = nullptr;

  ASSERT_TRUE(upload(path, smallParts()));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  auto completes = s3_->CallsOf("complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].upload_id, "upload-2");
  EXPECT_EQ(completes[0].completed, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(bookkeeping(path).empty());
  EXPECT_TRUE(logs_.Contains("upload-1 of: " + path + " no longer exists"));
}

// Here both parts are recorded, so no part remains to be sent to the lost upload. The restart must
// also work from this state, where the previous test still had parts missing.
TEST_F(Multipart, GoneUploadAtCompletionStartsAnew) {
  std::string path = makeFile("gone2.bin", 2 * kPart);
  s3_->complete_fault = [] { return std::optional(base::Error("unavailable")); };
  ASSERT_FALSE(upload(path, smallParts()));
  ASSERT_TRUE(s3_->AbortMultipartUpload("bkt", "obj/key.bin", "upload-1"));
  s3_->complete_fault = nullptr;
  ASSERT_TRUE(upload(path, smallParts()));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  // The last completion is the one that counts, as upload-1 had already been taken as far as
  // completion before it was lost.
  EXPECT_EQ(s3_->CallsOf("complete").back().upload_id, "upload-2");
}

// A missing upload id can also mean success. The two cases tell this apart by the object at the
// key: if it is the one the recorded parts make, the attempt just cleans up; if it is another,
// everything is sent again. The file of 3 * 1024 + 7 bytes has four parts.
TEST_F(Multipart, UploadCompletedBehindItsRecordsIsNotSentAgain) {
  // The records outlive the completion (the delete batch failed on a full
  // disk, or the daemon stopped right after it): the recorded upload id is
  // gone from the store, whose object is the one the recorded parts make.
  for (bool sameObject : {true, false}) {
    SCOPED_TRACE(sameObject ? "the object is the recorded parts'" : "another object at the key");
    std::string path = makeFile(sameObject ? "held.bin" : "other.bin", 3 * kPart + 7);
    s3_->complete_fault = [] { return std::optional(base::Error("unavailable")); };
    ASSERT_FALSE(upload(path, smallParts()));
    s3_->complete_fault = nullptr;
    auto recorded = storage::ParseParts(record(keyParts(path)).value_or(""));
    ASSERT_TRUE(recorded);
    std::vector<s3::CompletePart> list;
    // Four workers may have recorded the parts in any order, so the list is rebuilt in ascending
    // part number before it is passed to the completion.
    for (int n = 1; n <= 4; ++n) {
      for (const auto& p : *recorded) {
        if (p.PartNumber == n) list.push_back({n, p.ETag});
      }
    }
    std::string id = record(keyUploadId(path)).value_or("");
    ASSERT_TRUE(s3_->CompleteMultipartUpload("bkt", "obj/key.bin", id, list, {}));
    if (!sameObject) {
      // The replacement has the same length as the real file, so the size of the object cannot be
      // what decides.
      ASSERT_TRUE(s3_->FPutObject("bkt", "obj/key.bin", makeFile("x.bin", 3 * kPart + 7, 9), {}));
    }
    // Counted after the preparation, so that the differences below belong to the second attempt
    // alone.
    size_t created = s3_->CallsOf("create").size(), sent = s3_->CallsOf("part").size();

    ASSERT_TRUE(upload(path, smallParts()));
    EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
    EXPECT_TRUE(bookkeeping(path).empty());
    if (sameObject) {
      EXPECT_EQ(s3_->CallsOf("create").size(), created);
      EXPECT_EQ(s3_->CallsOf("part").size(), sent);
      EXPECT_TRUE(
          logs_.Contains(id + " of: " + path + " is complete at the store, nothing to send"));
    } else {
      EXPECT_EQ(s3_->CallsOf("create").size(), created + 1);
      EXPECT_EQ(s3_->CallsOf("part").size(), sent + 4);
      EXPECT_TRUE(logs_.Contains(id + " of: " + path + " no longer exists"));
    }
  }
}

// Each case leaves parts 1 and 2 recorded and then breaks the link between records and content.
// Reusing them would join old and new bytes in one object, so the old upload must be aborted and
// every part sent under a new id.
TEST_F(Multipart, RecordsOfOtherContentAreNeverReused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"same size, other bytes",
       [&](const std::string& path) {
         // The same name makes makeFile overwrite the same path. The size stays at 3072 bytes, so
         // just the digest can reveal the change.
         makeFile(std::filesystem::path(path).filename().string(), 3 * kPart, 99);
       }},
      {"other size",
       [&](const std::string& path) {
         makeFile(std::filesystem::path(path).filename().string(), 4 * kPart);
       }},
      {"records without a digest",
       [&](const std::string& path) {
         storage::Batch b;
         b.Delete(keyFileSha256(path));
         // A failed ASSERT leaves only this lambda and not the test, which is also why the lambda
         // must return void.
         ASSERT_TRUE(db_->Write(b));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = makeFile("changed" + std::to_string(n++) + ".bin", 3 * kPart);
    s3_->part_fault = [](int p) -> std::optional<base::Error> {
      if (p == 3) return base::Error("reset");
      return std::nullopt;
    };
    ASSERT_FALSE(upload(path, smallParts(1)));
    std::string oldId = record(keyUploadId(path)).value_or("");
    ASSERT_FALSE(oldId.empty());
    c.change(path);
    s3_->part_fault = nullptr;
    size_t callsBefore = s3_->Calls().size();
    ASSERT_TRUE(upload(path, smallParts()));

    EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
    auto calls = s3_->Calls();
    std::set<int> sent;
    bool aborted = false;
    for (size_t i = callsBefore; i < calls.size(); ++i) {
      if (calls[i].op == "part") {
        sent.insert(calls[i].part_number);
        EXPECT_NE(calls[i].upload_id, oldId);
      }
      if (calls[i].op == "abort" && calls[i].upload_id == oldId) aborted = true;
    }
    EXPECT_TRUE(aborted);
    EXPECT_EQ(sent.size(),
              static_cast<size_t>(
                  computePartLayout(std::filesystem::file_size(path), kPart)->totalPartsCount));
    EXPECT_TRUE(bookkeeping(path).empty());
  }
}

TEST_F(Multipart, UnparsablePartsRecordSendsEverythingAgain) {
  std::string path = makeFile("junk.bin", 3 * kPart);
  s3_->part_fault = [](int p) -> std::optional<base::Error> {
    if (p == 3) return base::Error("reset");
    return std::nullopt;
  };
  ASSERT_FALSE(upload(path, smallParts(1)));
  ASSERT_TRUE(db_->Put(keyParts(path), "not json at all"));
  s3_->part_fault = nullptr;
  logs_.Clear();
  size_t partsBefore = s3_->CallsOf("part").size();

  // The stored size (2048 bytes) is not what the parts record holds (none):
  // the parts decide, all three are sent again and the sizes add up.
  ASSERT_TRUE(upload(path, smallParts()));
  EXPECT_EQ(s3_->CallsOf("part").size() - partsBefore, 3u);
  EXPECT_TRUE(logs_.Has(Level::kInfo, "Get uploaded parts: [] by: " + keyParts(path)));
  EXPECT_TRUE(logs_.Has(Level::kWarning,
                        "Uploaded size: 2048 does not match the recorded parts: [], counting: 0"));
  EXPECT_FALSE(logs_.Contains("json"));
  EXPECT_FALSE(logs_.Contains("JSON"));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  EXPECT_TRUE(bookkeeping(path).empty());
  // The percentage never passed 100.
  EXPECT_EQ(record(keyPercent(path)), "100");
  for (const auto& m : logs_.Messages(Level::kInfo)) {
    if (!m.starts_with("Upload progress: ")) continue;
    // 17 is the length of the prefix "Upload progress: ", and stod stops at the percent sign.
    EXPECT_LE(std::stod(m.substr(17)), 100) << m;
  }
}

// The correct value is 2048, for two recorded parts. Whether the size record is unreadable, too
// small or larger than the file, the parts stay usable: one part is sent, not three, and the
// percentage still ends at 100.
TEST_F(Multipart, SizeRecordThatDisagreesWithThePartsIsCountedFromTheParts) {
  struct Case {
    const char* name;
    const char* uploadedSize;
  } cases[] = {{"size does not parse", "12x"}, {"size too small", "1"}, {"size too big", "999999"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = makeFile("sizes" + std::to_string(n++) + ".bin", 3 * kPart);
    s3_->part_fault = [](int p) -> std::optional<base::Error> {
      if (p == 3) return base::Error("reset");
      return std::nullopt;
    };
    ASSERT_FALSE(upload(path, smallParts(1)));
    auto recorded = recordedPartNumbers(path);
    ASSERT_FALSE(recorded.empty());
    ASSERT_TRUE(db_->Put(keyUploadedSize(path), c.uploadedSize));
    s3_->part_fault = nullptr;
    size_t partsBefore = s3_->CallsOf("part").size();
    ASSERT_TRUE(upload(path, smallParts()));
    // Only the parts the record lacks were sent, and the object is whole.
    EXPECT_EQ(s3_->CallsOf("part").size() - partsBefore, 3u - recorded.size());
    EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
    EXPECT_TRUE(bookkeeping(path).empty());
    EXPECT_EQ(record(keyPercent(path)), "100");
  }
}

// The file is opened before the store is called, so a missing file leaves no upload behind. The
// second half shows that the same failure does not touch an upload that is already recorded.
TEST_F(Multipart, UnopenableFileInitiatesNothing) {
  std::string missing = dir_ + "/missing.bin";
  auto st = manager_->FMultipartPutObject(base::Context::Background(), s3_, "bkt", "k", missing,
                                          3 * kPart, "sha", smallParts());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(s3_->Calls().empty());
  EXPECT_TRUE(bookkeeping(missing).empty());

  // A recorded upload is kept: the file may come back.
  std::string id = s3_->Preinitiate("bkt", "k");
  // Size and digest match the arguments of the call below, so the records would be accepted and
  // the missing file is the one obstacle to resuming.
  storage::Batch b;
  b.Put(keyUploadId(missing), id);
  b.Put(keyParts(missing), "[]");
  b.Put(keyUploadedSize(missing), "0");
  b.Put(keyFileSize(missing), std::to_string(3 * kPart));
  b.Put(keyFileSha256(missing), "sha");
  ASSERT_TRUE(db_->Write(b));
  st = manager_->FMultipartPutObject(base::Context::Background(), s3_, "bkt", "k", missing,
                                     3 * kPart, "sha", smallParts());
  ASSERT_FALSE(st);
  EXPECT_TRUE(s3_->Calls().empty());
  EXPECT_EQ(record(keyUploadId(missing)), id);
  EXPECT_FALSE(s3_->UploadOf(id)->aborted);
}

// No id was issued, so there is nothing to resume: neither bookkeeping nor a percent record may
// appear, and the error reaches the caller unchanged.
TEST_F(Multipart, InitiationFailureStoresNothing) {
  std::string path = makeFile("init.bin", 2 * kPart);
  s3_->create_fault = [] {
    return std::optional(base::Error("Access Denied.").WithReason("AccessDenied"));
  };
  auto st = upload(path, smallParts());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Access Denied.");
  EXPECT_TRUE(s3_->CallsOf("part").empty());
  EXPECT_TRUE(bookkeeping(path).empty());
  EXPECT_FALSE(record(keyPercent(path)));
}

// The size is judged by the argument, not by the file, which has 10 bytes here. The empty log
// shows that the check comes before the record lookups, as those would have logged their warnings.
TEST_F(Multipart, SizeLimitSendsNothing) {
  std::string path = makeFile("huge.bin", 10);
  auto st = manager_->FMultipartPutObject(base::Context::Background(), s3_, "bkt", "k", path,
                                          5497558138881, "sha", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Your proposed upload size \u20185497558138881\u2019 exceeds the maximum allowed "
            "object size \u20185497558138880\u2019 for single PUT operation.");
  EXPECT_TRUE(s3_->Calls().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

// Records serve resuming, not the transfer itself, so a store that refuses every write costs log
// lines and not the upload. 2 * 1024 + 1 bytes are three parts, hence three failed writes of the
// parts between the one for the id and the one for the final delete.
TEST_F(Multipart, UnopenedStoreStillUploads) {
  std::string path = makeFile("nostore.bin", 2 * kPart + 1);
  db_->OpenAt(path + "/cannot/be/a/dir");  // leaves an unopened store
  ASSERT_FALSE(db_->opened());
  logs_.Clear();
  ASSERT_TRUE(upload(path, smallParts()));
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
  EXPECT_EQ(logs_.Messages(Level::kWarning).size(), 3u);
  EXPECT_TRUE(logs_.Has(Level::kWarning,
                        "Get upload id by: " + keyUploadId(path) + " warn: leveldb: closed"));
  EXPECT_EQ(
      logs_.Messages(Level::kError),
      (std::vector<std::string>{
          "Store upload id err: leveldb: closed", "Store uploaded parts err: leveldb: closed",
          "Store uploaded parts err: leveldb: closed", "Store uploaded parts err: leveldb: closed",
          "Batch delete parts err: leveldb: closed"}));
}

// The eight parts outnumber the four workers, so the cancel meets parts in flight as well as parts
// not yet handed out. The former must end early and the latter must not start, which is why
// exactly four part calls are expected.
TEST_F(Multipart, CancellationCutsThePartsInFlight) {
  std::string path = makeFile("cancel.bin", 8 * kPart);
  s3_->CloseGate();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto done =
      std::async(std::launch::async, [&, c = ctx] { return upload(path, smallParts(), c); });
  s3_->WaitForWaiters(4);  // four parts in flight, the producer waits with the fifth
  cancel();
  // The gate stays closed: the cancel itself ends the parts in flight.
  bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The gate has to open before the ASSERT below. A failing ASSERT returns, and the destructor of
  // a future from std::async waits for its task, which would block for good behind a closed gate.
  s3_->OpenGate();
  ASSERT_TRUE(ended);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
  auto parts = s3_->CallsOf("part");
  EXPECT_EQ(parts.size(), 4u);
  for (const auto& p : parts) EXPECT_TRUE(p.cancellable) << p.part_number;
  EXPECT_TRUE(s3_->CallsOf("complete").empty());
  // The upload stays recorded and open, for the next attempt.
  EXPECT_TRUE(s3_->CallsOf("abort").empty());
  EXPECT_EQ(record(keyUploadId(path)), "upload-1");
}

// Nine parts against four workers: with the gate closed, the number of waiting calls is the number
// of parts sent at once.
TEST_F(Multipart, FourWorkersAtMost) {
  std::string path = makeFile("four.bin", 9 * kPart);
  s3_->CloseGate();
  std::thread t([&] { EXPECT_TRUE(upload(path, smallParts())); });
  s3_->WaitForWaiters(4);
  // Waiting for four proves at least four. The pause gives a fifth call time to show up, so that
  // the next check can prove there are no more.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
  // which ends the whole process.
  EXPECT_EQ(s3_->Waiting(), 4);  // the fifth part waits for a free worker
  s3_->OpenGate();
  t.join();
  EXPECT_EQ(s3_->Object("bkt", "obj/key.bin"), contentOf(path));
}

}  // namespace
}  // namespace wukd::manager
