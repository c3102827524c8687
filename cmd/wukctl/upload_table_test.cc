/*
 * Checks the figures, the table and the JSON against worked values. MakeUpload builds single
 * records, and Fixture a list in different states that several tests share. Layout and JSON are
 * compared as whole strings, so a change of spacing, order or rounding shows up; the narrow widths
 * are checked line by line for length alone.
 */
#include "cmd/wukctl/upload_table.h"

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <cmath>

#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace wukctl {
namespace {

using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;
constexpr int64_t kMiB = 1 << 20;

// running is set apart from state, so a TRANSMITTING record can be a stopped one; percent is the
// daemon's own figure, whatever the bytes say.
Upload MakeUpload(const std::string& path, State::UploadState state, int64_t sent, int64_t total,
                  double rate, bool running, double percent = 0) {
  Upload u;
  u.set_path(path);
  u.set_upload_state(state);
  u.set_bytes_sent(sent);
  u.set_bytes_total(total);
  u.set_rate_bytes_per_second(rate);
  u.set_running(running);
  u.set_progress_percentage(percent);
  return u;
}

// In the first case the daemon says 25 percent but the bytes decide: 20 / 64 is 31.25, and (64 -
// 20) / 4 is 11 seconds. With 120 of 100 bytes the percentage stops at 100 and the time left at 0.
TEST(UploadFiguresTest, PercentAndTimeLeft) {
  struct Case {
    const char* what;
    Upload u;
    double percent;
    double left;  // NaN: unknown
  } cases[] = {
      {"running, bytes between part boundaries",
       MakeUpload("/a", State::TRANSMITTING, 20 * kMiB, 64 * kMiB, 4 * kMiB, true, 25), 31.25, 11},
      {"no size known yet: the daemon's percentage",
       MakeUpload("/a", State::TRANSMITTING, 0, 0, 0, true, 12.5), 12.5, NAN},
      {"running without a rate yet", MakeUpload("/a", State::TRANSMITTING, 0, 100, 0, true), 0,
       NAN},
      {"stopped: no time left to tell", MakeUpload("/a", State::TRANSMITTING, 50, 100, 10, false),
       50, NAN},
      {"ACTIVE is whole whatever the bytes say", MakeUpload("/a", State::ACTIVE, 0, 0, 0, false),
       100, NAN},
      {"more bytes than the file (a part sent twice)",
       MakeUpload("/a", State::TRANSMITTING, 120, 100, 10, true), 100, 0},
      {"FAILED half way", MakeUpload("/a", State::FAILED, 32 * kMiB, 64 * kMiB, 0, false, 50), 50,
       NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(PercentDone(c.u), c.percent);
    // NaN equals nothing, itself included, so EXPECT_DOUBLE_EQ could not check it.
    if (std::isnan(c.left)) {
      EXPECT_TRUE(std::isnan(SecondsLeft(c.u))) << SecondsLeft(c.u);
    } else {
      EXPECT_DOUBLE_EQ(SecondsLeft(c.u), c.left);
    }
  }
}

// Four kinds of row: a moving upload with 44 MiB left at 5 MiB/s, 8.8 seconds shown as 9s; a
// finished one in the "files/" form; a failed one at 16 of 40 MiB; a running one with neither size
// nor rate.
Uploads Fixture() {
  Uploads list;
  *list.Add() =
      MakeUpload("/data/run7/big.bag", State::TRANSMITTING, 20 * kMiB, 64 * kMiB, 5 * kMiB, true);
  *list.Add() = MakeUpload("files//data/small.bin", State::ACTIVE, 3000, 3000, 0, false, 100);
  *list.Add() = MakeUpload("/data/failed.bin", State::FAILED, 16 * kMiB, 40 * kMiB, 0, false, 40);
  *list.Add() = MakeUpload("/data/new.bin", State::PENDING, 0, 0, 0, true);
  return list;
}

TEST(UploadTableTest, AlignedColumnsWithUnknownsAsDashes) {
  EXPECT_EQ(UploadTable(Fixture(), 0),
            "STATE         PROGRESS      SIZE       RATE  ETA  PATH\n"
            "TRANSMITTING    31.25%  64.0 MiB  5.0 MiB/s   9s  /data/run7/big.bag\n"
            "ACTIVE         100.00%   2.9 KiB         --   --  /data/small.bin\n"
            "FAILED          40.00%  40.0 MiB         --   --  /data/failed.bin\n"
            "PENDING          0.00%        --         --   --  /data/new.bin\n");
  EXPECT_EQ(UploadTable(Uploads(), 0), "No uploads.\n");
  EXPECT_EQ(UploadTable(Uploads(), 20), "No uploads.\n");
}

// The figures and gaps take 50 of the 59 characters allowed, so a longer path keeps "..." and its
// last 6 characters; the header's PATH ends at 54 and stays whole.
TEST(UploadTableTest, LinesFitTheTerminalByCuttingThePathsBeginning) {
  std::string table = UploadTable(Fixture(), 60);
  std::string want =
      "STATE         PROGRESS      SIZE       RATE  ETA  PATH\n"
      "TRANSMITTING    31.25%  64.0 MiB  5.0 MiB/s   9s  ...ig.bag\n"
      "ACTIVE         100.00%   2.9 KiB         --   --  ...ll.bin\n"
      "FAILED          40.00%  40.0 MiB         --   --  ...ed.bin\n"
      "PENDING          0.00%        --         --   --  ...ew.bin\n";
  EXPECT_EQ(table, want);
  // Narrower than the figures: cut, never wrapped.
  for (int columns : {10, 30, 52, 53, 54}) {
    SCOPED_TRACE(columns);
    // At 54 columns the 53 allowed characters hold the figures and exactly the three dots; at 53
    // and 52 the dots are cut, at 30 and 10 the figures themselves.
    std::string t = UploadTable(Fixture(), columns);
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
      EXPECT_LE(nl - start, static_cast<size_t>(columns - 1)) << t.substr(start, nl - start);
    }
  }
  // Wide enough: nothing cut.
  EXPECT_EQ(UploadTable(Fixture(), 200), UploadTable(Fixture(), 0));
}

// The dump is compared as text, so the order of the keys counts as well as their values.
// secondsLeft is (64 - 4) / 2 = 30, and the "files/" prefix is gone from path.
TEST(UploadJsonTest, EveryFieldWithNullsForTheUnknown) {
  Upload u = MakeUpload("files//data/a.bin", State::TRANSMITTING, 4 * kMiB, 64 * kMiB, 2 * kMiB,
                        true, 6.25);
  *u.mutable_start_time() = google::protobuf::util::TimeUtil::SecondsToTimestamp(1700000000);
  u.set_upload_id("2~abc");
  u.set_parts_recorded(0);
  u.set_parts_total(4);
  u.set_resumable(true);
  EXPECT_EQ(UploadJson(u).dump(),
            "{\"path\":\"/data/a.bin\",\"uploadState\":\"TRANSMITTING\","
            "\"progressPercentage\":6.25,\"bytesSent\":4194304,\"bytesTotal\":67108864,"
            "\"rateBytesPerSecond\":2097152.0,\"secondsLeft\":30.0,"
            "\"startTime\":\"2023-11-14T22:13:20Z\",\"endTime\":null,\"uploadId\":\"2~abc\","
            "\"partsRecorded\":0,\"partsTotal\":4,\"resumable\":true,\"error\":\"\","
            "\"running\":true,\"recordName\":\"\",\"storageUri\":\"\",\"filename\":\"\"}");
  Upload failed = MakeUpload("/b", State::FAILED, 0, 0, 0, false);
  failed.set_error("upload part 2: NoSuchBucket");
  auto j = UploadsJson(Uploads(&failed, &failed + 1));
  ASSERT_EQ(j["uploads"].size(), 1u);
  EXPECT_TRUE(j["uploads"][0]["secondsLeft"].is_null());
  EXPECT_EQ(j["uploads"][0]["error"], "upload part 2: NoSuchBucket");
  EXPECT_EQ(UploadsJson(Uploads()).dump(), "{\"uploads\":[]}");
}

TEST(UploadTableTest, DestinationsOnALineBelowWhenKnown) {
  Upload to = MakeUpload("/data/a.bin", State::ACTIVE, 10, 10, 0, false);
  to.set_storage_uri("storage://bkt/runs/a.bin");
  to.set_record_name("warehouses/w/projects/p/records/r");
  Upload unknown = MakeUpload("/data/b.bin", State::FAILED, 0, 10, 0, false);
  Upload list[] = {to, unknown};
  Uploads uploads(list, list + 2);
  std::string t = UploadTable(uploads, 0, /*destinations=*/true);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(t.substr(start, nl - start));
  }
  // The header, the first row, its destination and the second row; b.bin has neither a URI nor a
  // record name and gets no extra line.
  ASSERT_EQ(lines.size(), 4u) << t;
  EXPECT_NE(lines[1].find("/data/a.bin"), std::string::npos);
  EXPECT_EQ(lines[2], "  to storage://bkt/runs/a.bin  record warehouses/w/projects/p/records/r");
  EXPECT_NE(lines[3].find("/data/b.bin"), std::string::npos);
  // Without them (the live view), one line per upload.
  EXPECT_EQ(UploadTable(uploads, 0).find("  to "), std::string::npos);
  // Cut to the terminal's width like the rows.
  std::string narrow = UploadTable(uploads, 40, true);
  // The destination line is cut at its end: up to and including "record " it takes 38 of the 39
  // characters allowed, so one letter of the record name is left.
  start = 0;
  for (size_t nl; (nl = narrow.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_LE(nl - start, 39u) << narrow.substr(start, nl - start);
  }
}

TEST(UploadTableTest, AnyRunning) {
  Uploads list = Fixture();
  EXPECT_TRUE(AnyRunning(list));
  // Both the TRANSMITTING and the PENDING record run in the fixture. Their states stay as they
  // were here, which shows that the flag alone decides.
  for (Upload& u : list) u.set_running(false);
  EXPECT_FALSE(AnyRunning(list));
  EXPECT_FALSE(AnyRunning(Uploads()));
}

}  // namespace
}  // namespace wukctl
