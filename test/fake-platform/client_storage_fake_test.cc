// GetMinioClient against the Node fake platform: the order of its steps, its
// wraps, the object tags, and that no secret reaches an error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/storage.h"
#include "internal/config/wuk/config.h"
#include "internal/config/wukd/config.h"
#include "lib/log/log.h"
#include "lib/testutil/log_capture.h"
#include "test/fake-platform/fake_platform.h"

namespace wukd::client {
namespace {

using fakeplatform::FakePlatform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// {"orgId":"org-1","userId":1234567} as an unsigned token.
constexpr char kDaemonToken[] =
    "eyJhbGciOiJub25lIn0.eyJvcmdJZCI6Im9yZy0xIiwidXNlcklkIjoxMjM0NTY3fQ.c2ln";
// {"orgId":"org-user","userId":"user-7"}: the user's tool's token.
constexpr char kUserToken[] =
    "eyJhbGciOiJub25lIn0.eyJvcmdJZCI6Im9yZy11c2VyIiwidXNlcklkIjoidXNlci03In0.c2ln";
constexpr char kRecord[] = "warehouses/w1/projects/p1/records/r1";
constexpr char kSecret[] = "SECRET-access-key-secret";
constexpr char kSession[] = "SESSION-token-value";

nlohmann::json platformConfig(nlohmann::json storage) {
  return {{"securityToken",
           {{"accessKeyId", "AKID"}, {"accessKeySecret", kSecret}, {"sessionToken", kSession}}},
          {"warehouse", {{"storage", storage}}}};
}

class GetMinioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fp =
        FakePlatform::Start(platformConfig({{"endpoint", "127.0.0.1:9000"}, {"region", "r1"}}));
    ASSERT_TRUE(fp.has_value()) << fp.error().text();
    fake_ = std::move(*fp);
    config::DaemonConf().Bootstrap.Clear();
    config::UserConf().Bootstrap.Clear();
    config::DaemonConf().Bootstrap.mutable_platform()->set_endpoint(fake_->url());
    config::DaemonConf().Bootstrap.mutable_platform()->set_access_token(kDaemonToken);
  }
  void TearDown() override {
    config::DaemonConf().Bootstrap.Clear();
    config::UserConf().Bootstrap.Clear();
  }

  // The error text of a failing call, checked for secrets.
  std::string failure(std::string_view record = kRecord) {
    auto r = GetMinioClient(record, "a.bin");
    if (r.has_value()) return "succeeded";
    const std::string& text = r.error().text();
    for (const char* secret : {kSecret, kSession, kDaemonToken, kUserToken, "user-secret-token"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    return text;
  }

  std::unique_ptr<FakePlatform> fake_;
  testutil::LogCapture logs_{logging::Level::kInfo};
};

TEST_F(GetMinioClientTest, ClientAndTags) {
  config::UserConf().Bootstrap.mutable_platform()->set_access_token(kUserToken);
  auto r = GetMinioClient(kRecord, "");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_NE(r->first, nullptr);
  EXPECT_EQ(r->second, (UserTags{{"X-WUK-RECORD-ID", "r1"},
                                 {"X-WUK-PROJECT-ID", "p1"},
                                 {"X-WUK-WAREHOUSE-ID", "w1"},
                                 {"X-WUK-FILENAME", ""},
                                 {"x-wuk-organization-id", "org-user"},
                                 {"x-wuk-user-id", "user-7"}}));
  // Credentials first, then the warehouse; both with the user's token.
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].path, HasSubstr("/GenerateSecurityToken"));
  EXPECT_EQ(reqs[0].body, std::string("\x00\x00\x00\x00\x06\x0a\x04\x08\x80\xf5\x24", 11));
  EXPECT_THAT(reqs[1].path, HasSubstr("/GetWarehouse"));
  EXPECT_EQ(reqs[1].body, std::string("\x00\x00\x00\x00\x0f\x0a\x0dwarehouses/w1", 20));
  for (const auto& q : reqs)
    EXPECT_THAT(q.headers.Values("Authorization"),
                ElementsAre(std::string("Bearer ") + kUserToken));

  // Nothing is cached: a second call asks the platform again.
  ASSERT_TRUE(GetMinioClient(kRecord, "b.bin").has_value());
  EXPECT_EQ(fake_->Requests().size(), 4u);
  EXPECT_THAT(logs_.Texts(), IsEmpty());
}

TEST_F(GetMinioClientTest, StorageEndpointWithPortIsAccepted) {
  fake_->SetConfig(platformConfig({{"endpoint", "storage.example:7480"}, {"region", ""}}));
  auto r = GetMinioClient(kRecord, "a.bin");
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(GetMinioClientTest, BadRecordNameCallsNothing) {
  EXPECT_EQ(failure("projects/p1/records/r1"),
            "invalid project name: parse record name: no match found for given string");
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(GetMinioClientTest, TagsNameTheAccountOfTheBearerToken) {
  struct Case {
    const char* what;
    const char* daemon;
    const char* user;
    const char* org_tag;
    const char* user_tag;
    const char* bearer;
  } cases[] = {
      {"daemon token only", kDaemonToken, "", "org-1", "1.234567e+06", kDaemonToken},
      {"user token only", "", kUserToken, "org-user", "user-7", kUserToken},
      {"both, the user's wins", kDaemonToken, kUserToken, "org-user", "user-7", kUserToken},
  };
  for (const auto& c : cases) {
    config::DaemonConf().Bootstrap.mutable_platform()->set_access_token(c.daemon);
    config::UserConf().Bootstrap.mutable_platform()->set_access_token(c.user);
    size_t before = fake_->Requests().size();
    auto r = GetMinioClient(kRecord, "a.bin");
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->second.at("x-wuk-organization-id"), c.org_tag) << c.what;
    EXPECT_EQ(r->second.at("x-wuk-user-id"), c.user_tag) << c.what;
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), before + 2) << c.what;
    for (size_t i = before; i < reqs.size(); ++i) {
      EXPECT_THAT(reqs[i].headers.Values("Authorization"),
                  ElementsAre(std::string("Bearer ") + c.bearer))
          << c.what;
    }
  }
  EXPECT_THAT(logs_.Texts(), IsEmpty());
}

TEST_F(GetMinioClientTest, BearerTokenWithoutClaimsFailsAtTheTags) {
  // The daemon's own token would decode, but the calls would carry the
  // user's: no object is labelled with an account that did not upload it.
  for (const char* daemon : {"", kDaemonToken}) {
    config::DaemonConf().Bootstrap.mutable_platform()->set_access_token(daemon);
    config::UserConf().Bootstrap.mutable_platform()->set_access_token("user-secret-token");
    logs_.Clear();
    std::string text = failure();
    EXPECT_THAT(text, StartsWith("get user tags failed: ")) << daemon;
    EXPECT_THAT(logs_.Texts(),
                ElementsAre("error decode token payload error: " +
                            text.substr(std::string("get user tags failed: ").size())))
        << daemon;
  }
  // Without any token the tags fail just the same.
  config::DaemonConf().Bootstrap.mutable_platform()->set_access_token("");
  config::UserConf().Bootstrap.mutable_platform()->set_access_token("");
  EXPECT_THAT(failure(), StartsWith("get user tags failed: "));
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(GetMinioClientTest, TokenPayloadNotJSONLogsTwice) {
  config::DaemonConf().Bootstrap.mutable_platform()->set_access_token(
      "h.bm90IGpzb24.s");  // "not json"
  EXPECT_THAT(failure(), StartsWith("get user tags failed: "));
  auto lines = logs_.Texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("error json decoding failed: "));
  EXPECT_THAT(lines[1], StartsWith("error decode token payload error: "));
}

TEST_F(GetMinioClientTest, PlatformFailures) {
  fake_->SetConfig({{"mode", "http401"}});
  EXPECT_EQ(failure(),
            "get security token failed: call GenerateSecurityToken failed: unauthenticated: HTTP "
            "status 401 Unauthorized");

  fake_->SetConfig({{"modes", {{"GetWarehouse", "denied"}}},
                    {"message", "no warehouse w1 for you"},
                    {"securityToken", {{"accessKeySecret", kSecret}, {"sessionToken", kSession}}}});
  EXPECT_EQ(failure(), "get platform failed: permission_denied: no warehouse w1 for you");

  config::DaemonConf().Bootstrap.mutable_platform()->set_endpoint("");
  EXPECT_THAT(failure(), StartsWith("get security token failed: call GenerateSecurityToken failed: "
                                    "unavailable: "));
}

TEST_F(GetMinioClientTest, StorageTheS3ClientRejects) {
  fake_->SetConfig(platformConfig(nullptr));
  EXPECT_EQ(failure(),
            "init minio client failed: Endpoint:  does not follow ip address or domain name "
            "standards.");

  fake_->SetConfig(platformConfig({{"endpoint", "https://storage.example:7480"}, {"region", "r"}}));
  EXPECT_EQ(failure(), "init minio client failed: Endpoint url cannot have fully qualified paths.");
}

}  // namespace
}  // namespace wukd::client
