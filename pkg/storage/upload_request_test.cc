/*
 * Pins the JSON text of an upload request and what parsing accepts: unknown and missing members
 * pass, while a known member that does not convert is an error.
 */
#include "pkg/storage/upload_request.h"

#include <gtest/gtest.h>

namespace wukd::storage {
namespace {

UploadRequestRecord sample() {
  UploadRequestRecord r;
  r.absPath = "/data/a \"b\".bin";
  r.recordName = "warehouses/w/projects/p/records/r";
  r.filename = "a b.bin";
  r.storageUri = "storage://bkt/dir/a.bin";
  r.sha256 = std::string(64, 'a');
  // In the order device, inode, size, mtimeNs, ctimeNs; the five values differ, so two swapped
  // members would show in the encoded text.
  r.identity = {2049, 1234567, 16777217, 1700000000123456789, 1700000000223456789};
  return r;
}

TEST(UploadRequest, EncodesNamedMembersAndReadsBack) {
  UploadRequestRecord r = sample();
  std::string text = EncodeUploadRequest(r);
  EXPECT_EQ(text,
            "{\"path\":\"/data/a \\\"b\\\".bin\",\"record\":\"warehouses/w/projects/p/records/r\","
            "\"filename\":\"a b.bin\",\"storageUri\":\"storage://bkt/dir/a.bin\",\"sha256\":\"" +
                std::string(64, 'a') +
                "\",\"file\":{\"device\":2049,\"inode\":1234567,\"size\":16777217,"
                "\"mtimeNs\":1700000000123456789,\"ctimeNs\":1700000000223456789}}");
  auto back = ParseUploadRequest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(keyUploadRequest("/data/a.bin"), "STORE-KEY-UPLOAD-REQUEST-/data/a.bin");
}

TEST(UploadRequest, LaterMembersAreIgnoredAndMissingOnesEmpty) {
  auto r = ParseUploadRequest(
      "{\"path\":\"/a\",\"startedAt\":\"2024-05-01T10:00:00Z\",\"lastFailure\":{\"text\":\"x\"},"
      "\"file\":{\"size\":5,\"owner\":\"u\"}}");
  // Must end the test on an error, since the r-> reads below need a value.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->absPath, "/a");
  EXPECT_EQ(r->recordName, "");
  EXPECT_EQ(r->identity.size, 5);
  EXPECT_EQ(r->identity.inode, 0u);
  EXPECT_EQ(r->identity.ctimeNs, 0);  // a record from before change times were kept
}

TEST(UploadRequest, RefusesWhatIsNotSuchAnObject) {
  // The texts fail at different stages: "not json" does not parse, [] and null parse but are no
  // objects, a path of 7 and a size of "big" throw on conversion, and a file of [] converts but
  // fails the is_object() test.
  for (const char* text : {"", "not json", "[]", "null", "{\"path\":7}", "{\"file\":[]}",
                           "{\"file\":{\"size\":\"big\"}}"}) {
    EXPECT_FALSE(ParseUploadRequest(text)) << text;
  }
}

}  // namespace
}  // namespace wukd::storage
