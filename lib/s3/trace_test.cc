#include "lib/s3/trace.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

TEST(TraceTest, RedactsCredentialsSignatureAndToken) {
  const std::string head =
      "PUT /b/k HTTP/1.1\r\n"
      "Host: 127.0.0.1:7480\r\n"
      "X-Amz-Security-Token: FwoGZXIvYXdz/secret+token=\r\n"
      "authorization: AWS4-HMAC-SHA256 Credential=AKIA1234EXAMPLE/20240102/us-east-1/s3/"
      "aws4_request, SignedHeaders=host;x-amz-date, Signature=0123abcdef\r\n"
      "\r\n";
  EXPECT_EQ(RedactRequestHead(head),
            "PUT /b/k HTTP/1.1\r\n"
            "Host: 127.0.0.1:7480\r\n"
            "X-Amz-Security-Token: **REDACTED**\r\n"
            "authorization: AWS4-HMAC-SHA256 Credential=**REDACTED**/20240102/us-east-1/s3/"
            "aws4_request, SignedHeaders=host;x-amz-date, Signature=**REDACTED**\r\n"
            "\r\n");
  // A key id outside the usual alphabet is redacted all the same.
  EXPECT_EQ(
      RedactRequestHead("Authorization: AWS4-HMAC-SHA256 Credential=ab+c.d/x, "
                        "Signature=ff\r\n"),
      "Authorization: AWS4-HMAC-SHA256 Credential=**REDACTED**/x, Signature=**REDACTED**\r\n");
  EXPECT_EQ(RedactRequestHead("Authorization: AWS AKID:c2lnbmF0dXJl\r\n"),
            "Authorization: AWS **REDACTED**:**REDACTED**\r\n");
}

TEST(TraceTest, Layout) {
  const std::string req = "GET /b?location HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(FormatTrace(req, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, "hello"),
            "---------START-HTTP---------\n"
            "GET /b?location HTTP/1.1\r\nHost: h\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
            "---------END-HTTP---------\n");
  // Error bodies are shown; the END line follows the body directly.
  EXPECT_EQ(FormatTrace(req, "HTTP/1.1 404 Not Found\r\n\r\n", 404, "<Error/>"),
            "---------START-HTTP---------\n"
            "GET /b?location HTTP/1.1\r\nHost: h\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\n\r\n<Error/>"
            "---------END-HTTP---------\n");
  EXPECT_EQ(FormatTrace(req, "HTTP/1.1 500 X\r\n\r\n", 500, "body\r\n"),
            "---------START-HTTP---------\n"
            "GET /b?location HTTP/1.1\r\nHost: h\r\n\r\n"
            "HTTP/1.1 500 X\r\n\r\nbody"
            "---------END-HTTP---------\n");
}

}  // namespace
}  // namespace s3
