/*
 * Pins the stored JSON text of an upload's info record and the lenient way it is read back: what
 * cannot be read is left at its default, and parsing has no error to report.
 */
#include "pkg/storage/upload_info.h"

#include <gtest/gtest.h>

namespace wukd::storage {
namespace {

TEST(UploadInfo, EncodesNamedMembersAndReadsBack) {
  // The quotes in the file name check JSON escaping. The start time is odd and above 2^53, so a
  // detour through double would change it and fail the comparison.
  UploadInfoRecord r{"warehouses/w/projects/p/records/r",
                     "a \"b\".bin",
                     "storage://bkt/a.bin",
                     16777217,
                     1700000000123456789,
                     1700000012000000000};
  std::string text = EncodeUploadInfo(r);
  EXPECT_EQ(text,
            "{\"record\":\"warehouses/w/projects/p/records/r\",\"filename\":\"a \\\"b\\\".bin\","
            "\"storageUri\":\"storage://bkt/a.bin\",\"size\":16777217,"
            "\"startUnixNano\":1700000000123456789,\"endUnixNano\":1700000012000000000}");
  EXPECT_EQ(ParseUploadInfo(text), r);
  EXPECT_EQ(keyUploadInfo("/d/a.bin"), "STORE-KEY-UPLOAD-INFO-/d/a.bin");
  EXPECT_EQ(keyUploadError("/d/a.bin"), "STORE-KEY-UPLOAD-ERROR-/d/a.bin");
}

TEST(UploadInfo, TakesWhatCanBeRead) {
  // Two cases sit around the integer limit: 9223372036854775807 is the largest int64_t and is
  // taken, while 18446744073709551615 parses as unsigned, is greater, and leaves endUnixNano at 0.
  struct Case {
    const char* text;
    UploadInfoRecord want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {"null", {}},
      // A member of the wrong type is skipped, the others are taken.
      {"{\"size\":\"big\",\"startUnixNano\":5,\"record\":7,\"filename\":\"f\"}",
       {"", "f", "", 0, 5, 0}},
      // Sizes and times are 64-bit integers, nothing else.
      {"{\"size\":1e300,\"startUnixNano\":1.5,\"endUnixNano\":18446744073709551615}", {}},
      {"{\"size\":-1,\"startUnixNano\":9223372036854775807}",
       {"", "", "", -1, 9223372036854775807, 0}},
      // Members of later versions are ignored; nulls read as missing.
      {"{\"storageUri\":\"storage://b/k\",\"endUnixNano\":null,\"retries\":3}",
       {"", "", "storage://b/k", 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUploadInfo(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace wukd::storage
