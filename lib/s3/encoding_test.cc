/*
 * Checks the text encoders together with their neighbours: the XML reader, the error mapping with
 * its retry rule, and the content types by extension. Expected values are written out as literals,
 * so a changed byte anywhere in an encoding fails a test. The content-type cases go through the
 * table of the machine that runs them, since the system's MIME file is read before the built-in
 * types.
 */
#include "lib/s3/encoding.h"

#include <gtest/gtest.h>

#include "lib/s3/errors.h"
#include "lib/s3/mime.h"
#include "lib/s3/xml.h"

namespace s3 {
namespace {

// The keys differ in case and include a non-ASCII one to pin the order: "X" (0x58) comes before
// "a" (0x61), then "x" (0x78), then the byte 0xC3. A locale-aware or case-blind sort would fail.
// The "&" and "=" inside a key must be encoded, or the pair could not be told from two.
TEST(EncodingTest, TagsSortedByBytesAndEscaped) {
  const std::map<std::string, std::string> tags = {
      {"X-WUK-RECORD-ID", "rec/1"},      {"X-WUK-FILENAME", "my file (1).txt"},
      {"x-wuk-user-id", "1.234567e+06"}, {"X-WUK-PROJECT-ID", "p~_-."},
      {"\xc3\xa9", "caf\xc3\xa9"},       {"a&b=c", "100%+"},
  };
  EXPECT_EQ(EncodeTags(tags),
            "X-WUK-FILENAME=my%20file%20%281%29.txt&X-WUK-PROJECT-ID=p~_-.&"
            "X-WUK-RECORD-ID=rec%2F1&a%26b%3Dc=100%25%2B&x-wuk-user-id=1.234567e%2B06&"
            "%C3%A9=caf%C3%A9");
  EXPECT_EQ(EncodeTags({}), "");
  // An empty value keeps its "=".
  EXPECT_EQ(EncodeTags({{"k", ""}}), "k=");
}

TEST(EncodingTest, UriEncodeKeepsSlashOnlyWhenAsked) {
  EXPECT_EQ(UriEncode("a b/c+d"), "a%20b%2Fc%2Bd");
  EXPECT_EQ(UriEncode("a b/c+d", true), "a%20b/c%2Bd");
}

TEST(EncodingTest, XmlValues) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Error><Code>NoSuchUpload</Code><Message>a &lt;b&gt; &amp; &#233;&#x4e2d;</Message>"
      "<Empty/></Error>";
  EXPECT_EQ(XmlRootName(doc), "Error");
  EXPECT_EQ(XmlValue(doc, "Error/Code"), "NoSuchUpload");
  // Named, decimal and hexadecimal references are all decoded: 233 is U+00E9, the bytes C3 A9, and
  // 4e2d becomes E4 B8 AD.
  EXPECT_EQ(XmlValue(doc, "Error/Message"), "a <b> & \xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(XmlValue(doc, "Error/Empty"), "");
  // A missing element gives nullopt while an empty one gives "", so a caller can tell the two
  // apart.
  EXPECT_EQ(XmlValue(doc, "Error/Missing"), std::nullopt);
  EXPECT_EQ(XmlValue("<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                     "eu-west-1</LocationConstraint>",
                     "LocationConstraint"),
            "eu-west-1");
  // A self-closing root with an attribute still counts as present and empty.
  EXPECT_EQ(XmlValue("<LocationConstraint xmlns=\"x\"/>", "LocationConstraint"), "");
}

TEST(EncodingTest, ErrorTexts) {
  base::Error with_message = ErrorFromResponse(
      403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  EXPECT_EQ(with_message.text(), "Access Denied");
  EXPECT_EQ(with_message.reason(), "AccessDenied");
  // An empty Message makes the text fall back to the code from the body, not to the name derived
  // from status 404, which would be "NotFound".
  base::Error empty_message =
      ErrorFromResponse(404, "<Error><Code>NoSuchUpload</Code><Message></Message></Error>");
  EXPECT_EQ(empty_message.text(), "NoSuchUpload (HTTP 404)");
  EXPECT_EQ(empty_message.reason(), "NoSuchUpload");
  base::Error no_body = ErrorFromResponse(503, "");
  EXPECT_EQ(no_body.text(), "ServiceUnavailable (HTTP 503)");
  // 418 has no derived code either, so only the status is left to report.
  EXPECT_EQ(ErrorFromResponse(418, "").text(), "unexpected answer (HTTP 418)");

  EXPECT_TRUE(RetryableAnswer(503, "SlowDown"));
  EXPECT_TRUE(RetryableAnswer(500, "InternalError"));
  // Status 400 is not retryable by itself; here the code decides.
  EXPECT_TRUE(RetryableAnswer(400, "RequestTimeout"));
  EXPECT_TRUE(RetryableAnswer(400, "Throttling"));
  EXPECT_FALSE(RetryableAnswer(403, "SignatureDoesNotMatch"));
  EXPECT_FALSE(RetryableAnswer(404, "NoSuchUpload"));
}

TEST(EncodingTest, ContentTypeByLastExtension) {
  EXPECT_EQ(ContentTypeForPath("/x/data.json"), "application/json");
  EXPECT_EQ(ContentTypeForPath("/x/DATA.JSON"), "application/json");
  // The dot belongs to a directory, so it must not be taken for the file's extension.
  EXPECT_EQ(ContentTypeForPath("/x.json/README"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForPath("/x/file.no-such-ext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForPath("/x/file."), "application/octet-stream");
}

TEST(EncodingTest, MultipartETagIsTheMd5OfThePartMd5s) {
  // md5("a") and md5("b"), as a store answers them for two parts.
  EXPECT_EQ(MultipartETag({"0cc175b9c0f1b6a831c399e269772661", "92eb5ffee6ae2fec3ad71c777531578f"}),
            "96e024ba2074fe77e8e965ba43a704be-2");
  EXPECT_EQ(MultipartETag({}), "");
  // One malformed part empties the result for the whole list.
  EXPECT_EQ(MultipartETag({"0cc175b9c0f1b6a831c399e269772661", "not-an-md5"}), "");
  EXPECT_EQ(MultipartETag({"0CC175B9C0F1B6A831C399E269772661"}), "");
}

}  // namespace
}  // namespace s3
