// The platform clients and their authorisation against the Node fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/interceptor.h"
#include "internal/client/platform.h"
#include "internal/config/wuk/config.h"
#include "internal/config/wukd/config.h"
#include "test/fake-platform/fake_platform.h"

namespace wukd::client {
namespace {

using fakeplatform::FakePlatform;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kTokenPath[] =
    "/veltora.datastorage.v1alpha1.services.SecurityTokenService/GenerateSecurityToken";
constexpr char kWarehousePath[] =
    "/veltora.dataplatform.v1alpha1.services.WarehouseService/GetWarehouse";
const std::string kTokenBody("\x00\x00\x00\x00\x06\x0a\x04\x08\x80\xf5\x24", 11);

void setTokens(const std::string& user, const std::string& daemon) {
  config::UserConf().Bootstrap.mutable_platform()->set_access_token(user);
  config::DaemonConf().Bootstrap.mutable_platform()->set_access_token(daemon);
}

class PlatformClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fp = FakePlatform::Start({{"securityToken", {{"accessKeyId", "AK"}}}});
    ASSERT_TRUE(fp.has_value()) << fp.error().text();
    fake_ = std::move(*fp);
    config::DaemonConf().Bootstrap.Clear();
    config::UserConf().Bootstrap.Clear();
    config::DaemonConf().Bootstrap.mutable_platform()->set_endpoint(fake_->url());
  }
  void TearDown() override {
    config::DaemonConf().Bootstrap.Clear();
    config::UserConf().Bootstrap.Clear();
  }

  base::Result<dsv1::services::GenerateSecurityTokenResponse> securityToken() {
    auto conn = initGrpcConn();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->getSecurityToken();
  }

  std::unique_ptr<FakePlatform> fake_;
};

TEST_F(PlatformClientTest, SecurityTokenRequest) {
  setTokens("", "daemon-token");
  auto r = securityToken();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->access_key_id(), "AK");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, kTokenPath);
  EXPECT_EQ(reqs[0].body, kTokenBody);
}

TEST_F(PlatformClientTest, WarehouseRequest) {
  auto conn = initGrpcConn();
  ASSERT_TRUE(conn.has_value());
  dpv1::services::GetWarehouseRequest req;
  req.set_name("warehouses/w1");
  auto w = (*conn)->PlatformClientV1->WarehouseClient->GetWarehouse(req);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  EXPECT_EQ(w->name(), "warehouses/w1");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, kWarehousePath);
  EXPECT_EQ(reqs[0].body, std::string("\x00\x00\x00\x00\x0f\x0a\x0dwarehouses/w1", 20));
}

TEST_F(PlatformClientTest, TokenChoice) {
  struct Case {
    std::string user, daemon;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"user-token", "daemon-token", {"Bearer user-token"}},
      {"", "daemon-token", {"Bearer daemon-token"}},
      {"user-token", "", {"Bearer user-token"}},
      {"", "", {}},
      // Blanks inside the token stay; bytes above 0x7f pass unchanged.
      {" a b\xc3\xa9  c", "", {"Bearer  a b\xc3\xa9  c"}},
  };
  // One connection for all cases: the token is read at each call.
  auto conn = initGrpcConn();
  ASSERT_TRUE(conn.has_value());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    setTokens(cases[i].user, cases[i].daemon);
    auto r = (*conn)->getSecurityToken();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_THAT(reqs[i].headers.Values(tokenHeader), ElementsAreArray(cases[i].want));
  }
}

TEST_F(PlatformClientTest, TokenWithControlCharacterIsNeverSent) {
  for (const std::string& token :
       std::vector<std::string>{"secret\r\nX-Evil: 1", "secret\n", "sec\x01ret"}) {
    setTokens(token, "daemon-token");
    auto r = securityToken();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), StartsWith("call GenerateSecurityToken failed: unavailable: "));
    EXPECT_THAT(r.error().text(), Not(HasSubstr("secret")));
    EXPECT_THAT(r.error().text(), Not(HasSubstr("sec\x01")));
  }
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(PlatformClientTest, BaseURLSlashesAndPathPrefix) {
  struct Case {
    std::string suffix, want_path;
  };
  const std::vector<Case> cases = {
      {"/", kTokenPath},
      {"///", kTokenPath},
      {"/prefix", std::string("/prefix") + kTokenPath},
      {"/prefix/v1//", std::string("/prefix/v1") + kTokenPath},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].suffix);
    auto storage = InitStorageClientV1(fake_->url() + cases[i].suffix);
    ASSERT_TRUE(storage.has_value());
    dsv1::services::GenerateSecurityTokenRequest req;
    auto r = (*storage)->SecurityTokenClient->GenerateSecurityToken(req);
    if (cases[i].want_path == kTokenPath) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // The fake serves the methods at its root only.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "unimplemented: HTTP status 404 Not Found");
    }
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].path, cases[i].want_path);
  }
}

TEST_F(PlatformClientTest, EndpointsThatCannotBeUsed) {
  for (const std::string& endpoint : std::vector<std::string>{
           std::string(""), std::string("127.0.0.1:1"), fake_->url().substr(7)}) {
    SCOPED_TRACE(endpoint);
    config::DaemonConf().Bootstrap.mutable_platform()->set_endpoint(endpoint);
    auto conn = initGrpcConn();
    ASSERT_TRUE(conn.has_value());  // construction contacts nothing
    auto r = (*conn)->getSecurityToken();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), StartsWith("call GenerateSecurityToken failed: unavailable: "));
    EXPECT_THAT(r.error().text(), HasSubstr("http:// or https://"));
    dpv1::services::GetWarehouseRequest req;
    auto w = (*conn)->PlatformClientV1->WarehouseClient->GetWarehouse(req);
    ASSERT_FALSE(w.has_value());
    EXPECT_THAT(w.error().text(), StartsWith("unavailable: "));
  }
  EXPECT_THAT(fake_->Requests(), IsEmpty());
}

TEST_F(PlatformClientTest, RefusedCalls) {
  setTokens("user-token", "");
  fake_->SetConfig({{"mode", "http401"}});
  auto r = securityToken();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "call GenerateSecurityToken failed: unauthenticated: HTTP status 401 Unauthorized");

  fake_->SetConfig({{"mode", "denied"}, {"message", "token user-x may not: read 100%"}});
  r = securityToken();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().text(),
      "call GenerateSecurityToken failed: permission_denied: token user-x may not: read 100%");
}

}  // namespace
}  // namespace wukd::client
