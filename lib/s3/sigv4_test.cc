// The signer against vectors computed by botocore's S3SigV4Auth
// (testdata/sigv4_vectors.py holds the same cases).
#include "lib/s3/sigv4.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

constexpr char kDate[] = "20240102T030405Z";

struct Vector {
  const char* name;
  SigningRequest request;
  const char* key_id;
  const char* secret;
  const char* region;
  const char* canonical_request;
  const char* string_to_sign;
  const char* signature;
};

const Vector kVectors[] = {
    {"put_with_token_and_tags",
     {.method = "PUT",
      .path = "/bucket/dir/key%20with%20space.txt",
      .query = {},
      .headers = {{"Host", "127.0.0.1:7480"},
                  {"X-Amz-Date", kDate},
                  {"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"},
                  {"X-Amz-Security-Token", "FwoGZXIvYXdzEJr//////////session+token="},
                  {"Content-Type", "text/plain"},
                  {"X-Amz-Tagging", "X-WUK-FILENAME=a%2Fb%20c&x-wuk-user-id=42"}},
      .payload_hash = "UNSIGNED-PAYLOAD"},
     "AKIDEXAMPLE",
     "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
     "us-east-1",
     "PUT\n/bucket/dir/key%20with%20space.txt\n\ncontent-type:text/plain\nhost:127.0.0.1:7480\nx-"
     "amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20240102T030405Z\nx-amz-security-token:"
     "FwoGZXIvYXdzEJr//////////session+token=\nx-amz-tagging:X-WUK-FILENAME=a%2Fb%20c&x-wuk-user-"
     "id=42\n\ncontent-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-amz-"
     "tagging\nUNSIGNED-PAYLOAD",
     "AWS4-HMAC-SHA256\n20240102T030405Z\n20240102/us-east-1/s3/aws4_request\n"
     "5c3292aa68e30e07b1b0fb0037cade1e7af7da5a321719e26d3384e1b6367232",
     "d87f4a76674856c0e379607616c9efe48cc27bbd1a263d67e8c498ed7a2b27f3"},
    {"get_location",
     {.method = "GET",
      .path = "/my-bucket",
      .query = {{"location", ""}},
      .headers = {{"Host", "s3.amazonaws.com"},
                  {"X-Amz-Date", kDate},
                  {"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}},
      .payload_hash = "UNSIGNED-PAYLOAD"},
     "AKIAIOSFODNN7EXAMPLE",
     "secret",
     "us-east-1",
     "GET\n/my-bucket\nlocation=\nhost:s3.amazonaws.com\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-"
     "amz-date:20240102T030405Z\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD",
     "AWS4-HMAC-SHA256\n20240102T030405Z\n20240102/us-east-1/s3/aws4_request\n"
     "5274089ff161c742e688dcc22af1e523035a9e6a87550c4bcf741a9013c59687",
     "cc34ef8c7392c113dbe76cafb42c04c8348026157d1fdfaa4a07b3770d83f1e5"},
    {"upload_part_query_and_utf8_key",
     {.method = "PUT",
      .path = "/%C3%A9t%C3%A9/%2B1.bin",
      .query = {{"uploadId", "2~a/b+c="}, {"partNumber", "3"}},  // sorted by the signer
      .headers = {{"Host", "bucket.s3.eu-west-1.amazonaws.com"},
                  {"X-Amz-Date", kDate},
                  {"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"},
                  {"x-amz-server-side-encryption", "  AES256  "}},
      .payload_hash = "UNSIGNED-PAYLOAD"},
     "AKIAIOSFODNN7EXAMPLE",
     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
     "eu-west-1",
     "PUT\n/%C3%A9t%C3%A9/%2B1.bin\npartNumber=3&uploadId=2~a%2Fb%2Bc%3D\nhost:bucket.s3.eu-west-"
     "1.amazonaws.com\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20240102T030405Z\nx-amz-"
     "server-side-encryption:AES256\n\nhost;x-amz-content-sha256;x-amz-date;x-amz-server-side-"
     "encryption\nUNSIGNED-PAYLOAD",
     "AWS4-HMAC-SHA256\n20240102T030405Z\n20240102/eu-west-1/s3/aws4_request\n"
     "dcfedc1beb55ec1cbd54fdde1ade74ba3985943dfa71c496858746d14f38cb38",
     "bf0a772004c429fdc639a749890961ec7f224a466367ad8e2c5b3a8a1432c9b1"},
};

TEST(SigV4Test, MatchesBotocore) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    Signature sig = SignV4(v.request, v.key_id, v.secret, v.region, "s3", kDate);
    EXPECT_EQ(sig.canonical_request, v.canonical_request);
    EXPECT_EQ(sig.string_to_sign, v.string_to_sign);
    EXPECT_EQ(sig.signature, v.signature);
    EXPECT_EQ(sig.authorization, std::string("AWS4-HMAC-SHA256 Credential=") + v.key_id + "/" +
                                     std::string(kDate, 8) + "/" + v.region +
                                     "/s3/aws4_request, SignedHeaders=" + sig.signed_headers +
                                     ", Signature=" + v.signature);
  }
}

TEST(SigV4Test, AmzDateIsUtc) {
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1704164645)), kDate);
}

}  // namespace
}  // namespace s3
