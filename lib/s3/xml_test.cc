#include "lib/s3/xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace s3 {
namespace {

constexpr const char* kNs = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

struct ValueCase {
  const char* name;
  std::string doc;
  const char* path;
  std::optional<std::string> want;
};

TEST(XmlTest, ValuesByPath) {
  const std::string complete = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                               "<CompleteMultipartUploadResult" + kNs +
                               "><Location>https://h/b/k</Location><Bucket>b</Bucket>"
                               "<Key>k</Key><ETag>&quot;3858f62230ac3c915f300c664312c11f-2&quot;"
                               "</ETag></CompleteMultipartUploadResult>";
  const ValueCase cases[] = {
      {"completion ETag, entities decoded", complete, "CompleteMultipartUploadResult/ETag",
       "\"3858f62230ac3c915f300c664312c11f-2\""},
      {"a name at another path is not taken", complete, "ETag", std::nullopt},
      {"path below a leaf", complete, "CompleteMultipartUploadResult/ETag/X", std::nullopt},
      // The first Code at the path, not one nested deeper before it.
      {"nested element of the same name comes first",
       "<Error><Details><Code>Inner</Code></Details><Code>SlowDown</Code></Error>", "Error/Code",
       "SlowDown"},
      {"only the root's own children count", "<Error><Details><Code>Inner</Code></Details></Error>",
       "Error/Code", std::nullopt},
      {"the first of two matching branches", "<R><A><B>1</B></A><A><B>2</B></A></R>", "R/A/B", "1"},
      {"a later branch when the first lacks the child", "<R><A><C>0</C></A><A><B>2</B></A></R>",
       "R/A/B", "2"},
      {"root element itself",
       std::string("<LocationConstraint") + kNs + ">eu-west-1</LocationConstraint>",
       "LocationConstraint", "eu-west-1"},
      {"empty element", std::string("<LocationConstraint") + kNs + "/>", "LocationConstraint", ""},
      {"namespace prefix ignored",
       "<s3:Error xmlns:s3=\"urn:x\"><s3:Code>NoSuchKey</s3:Code></s3:Error>", "Error/Code",
       "NoSuchKey"},
      {"character references and CDATA",
       "<Error><Message>a &lt;b&gt; &amp; &#233;&#x4e2d;<![CDATA[ <raw> ]]></Message></Error>",
       "Error/Message", "a <b> & \xc3\xa9\xe4\xb8\xad <raw> "},
      {"text of nested elements included", "<R><M>a<i>b</i>c</M></R>", "R/M", "abc"},
      {"declared Latin-1 converted to UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><M>caf\xe9</M></R>", "R/M",
       "caf\xc3\xa9"},
      {"wrong root", "<Other><Code>X</Code></Other>", "Error/Code", std::nullopt},
      {"not XML", "Bad Gateway", "Error/Code", std::nullopt},
      {"empty document", "", "Error/Code", std::nullopt},
      {"element never closed", "<Error><Code>Slow", "Error/Code", std::nullopt},
      {"mismatched closing tag", "<Error><Code>X</Message></Error>", "Error/Code", std::nullopt},
      {"undefined entity", "<Error><Code>&nope;</Code></Error>", "Error/Code", std::nullopt},
      {"malformed after the value still yields it", "<Error><Code>X</Code><", "Error/Code", "X"},
      {"empty path", "<Error/>", "", std::nullopt},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XmlValue(c.doc, c.path), c.want);
  }
}

TEST(XmlTest, RootName) {
  const std::pair<std::string, std::string> cases[] = {
      {"<?xml version=\"1.0\"?>\n<!-- c --><Error><Code>X</Code></Error>", "Error"},
      {std::string("<InitiateMultipartUploadResult") + kNs + "><UploadId>u</UploadId>",
       "InitiateMultipartUploadResult"},
      {"<a:Error xmlns:a=\"urn:x\"/>", "Error"},
      {"\n  <Error/>", "Error"},
      {"<html", ""},
      {"Internal Server Error", ""},
      {"", ""},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(XmlRootName(doc), want);
  }
}

}  // namespace
}  // namespace s3
