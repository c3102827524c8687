#include "pkg/util/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/testutil/log_capture.h"

namespace wukd::util {
namespace {

class DecodePayloadTest : public ::testing::Test {
 protected:
  testutil::LogCapture logs_;
};

// Payloads below are base64url (unpadded) made with Python's base64 module.
struct Case {
  const char* name;
  std::string token;
  std::string org;
  std::string user;
};

TEST_F(DecodePayloadTest, ClaimTexts) {
  const std::vector<Case> cases = {
      // {"orgId":"org-1","userId":"user-1"}
      {"strings", "h.eyJvcmdJZCI6Im9yZy0xIiwidXNlcklkIjoidXNlci0xIn0.sig", "org-1", "user-1"},
      // {"orgId":42,"userId":1234567}
      {"numbers", "h.eyJvcmdJZCI6NDIsInVzZXJJZCI6MTIzNDU2N30.sig", "42", "1.234567e+06"},
      // {"orgId":0.00001,"userId":123456}
      {"small numbers", "h.eyJvcmdJZCI6MC4wMDAwMSwidXNlcklkIjoxMjM0NTZ9.s", "1e-05", "123456"},
      // {"userId":"u"}
      {"missing orgId", "h.eyJ1c2VySWQiOiJ1In0.s", "<nil>", "u"},
      // {"orgId":null,"userId":true}
      {"null and bool", "h.eyJvcmdJZCI6bnVsbCwidXNlcklkIjp0cnVlfQ.s", "<nil>", "true"},
      // {"orgId":[1,"a"],"userId":{"k":false}}
      {"array and object", "h.eyJvcmdJZCI6WzEsImEiXSwidXNlcklkIjp7ImsiOmZhbHNlfX0.s", "[1,\"a\"]",
       "{\"k\":false}"},
      // {"orgId":"été","userId":"x y"}
      {"utf-8 and blanks", "h.eyJvcmdJZCI6IsOpdMOpIiwidXNlcklkIjoieCB5In0.s", "\xc3\xa9t\xc3\xa9",
       "x y"},
      // {"orgId":"?\?>>","userId":"~~~"}: the payload uses '_' and '-'
      {"url alphabet", "h.eyJvcmdJZCI6Ij8_Pj4iLCJ1c2VySWQiOiJ-fn4ifQ.s", "?\?>>", "~~~"},
      // null
      {"JSON null", "h.bnVsbA.s", "<nil>", "<nil>"},
      {"two segments", "h.eyJ1c2VySWQiOiJ1In0", "<nil>", "u"},
      {"four segments use the second", "h.eyJ1c2VySWQiOiJ1In0.bnVsbA.x", "<nil>", "u"},
      {"empty header segment", ".eyJ1c2VySWQiOiJ1In0.", "<nil>", "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodePayload(c.token);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->first, c.org);
    EXPECT_EQ(r->second, c.user);
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(DecodePayloadTest, RejectedTokensLogNothingBeforeJSON) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty token", ""},
      {"no dot", "eyJ1c2VySWQiOiJ1In0"},
      // {"orgId":"o"} with its "=" padding
      {"padded payload", "h.eyJvcmdJZCI6Im8ifQ==.s"},
      {"standard alphabet", "h.eyJvcmdJZCI6Ij8/Pj4iLCJ1c2VySWQiOiJ+fn4ifQ.s"},
      {"dangling character", "h.eyJ1c2VySWQiOiJ1In0aa.s"},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    auto r = DecodePayload(token);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text().empty());
    if (!token.empty()) {
      EXPECT_EQ(r.error().text().find(token), std::string::npos);
    }
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(DecodePayloadTest, PayloadThatIsNoJSONObjectIsLogged) {
  // {"orgId":   (cut short), [1,2], and numbers beyond a double's range:
  // {"orgId":1e400} and {"userId":-52.7E473}
  for (const std::string token : {"h.eyJvcmdJZCI6.s", "h.WzEsMl0.s", "h.eyJvcmdJZCI6MWU0MDB9.s",
                                  "h.eyJ1c2VySWQiOi01Mi43RTQ3M30.s"}) {
    SCOPED_TRACE(token);
    logs_.Clear();
    auto r = DecodePayload(token);
    ASSERT_FALSE(r.has_value());
    auto lines = logs_.Texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error json decoding failed: " + r.error().text());
    // The payload's own bytes are not quoted back.
    for (const char* quoted : {"orgId", "userId", "1e400", "52.7E473"}) {
      EXPECT_EQ(r.error().text().find(quoted), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace wukd::util
