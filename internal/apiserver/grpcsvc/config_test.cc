#include "internal/apiserver/grpcsvc/config.h"

#include <gtest/gtest.h>

#include "internal/config/wukd/config.h"

namespace wukd::grpcsvc {
namespace {

TEST(ListConfigs, ClearsCredentialsAndKeepsTheRest) {
  auto& conf = config::DaemonConf().Bootstrap;
  conf.Clear();
  conf.set_address("tcp://127.0.0.1:8091");
  conf.mutable_platform()->set_endpoint("https://platform.example");
  conf.mutable_platform()->set_access_token("secret-token");
  conf.mutable_storage()->set_endpoint("https://s3.example");
  conf.mutable_storage()->set_region("eu");
  conf.mutable_storage()->set_access_key_id("AKID");
  conf.mutable_storage()->set_access_key_secret("secret-key");

  rpc::CallContext call("/x/y", std::nullopt, {}, "");
  auto resp = configSrv().ListConfigs(call, {});
  ASSERT_TRUE(resp);
  const auto& b = resp->bootstrap();
  EXPECT_EQ(b.address(), "tcp://127.0.0.1:8091");
  EXPECT_EQ(b.platform().endpoint(), "https://platform.example");
  EXPECT_EQ(b.platform().access_token(), "");
  EXPECT_EQ(b.storage().endpoint(), "https://s3.example");
  EXPECT_EQ(b.storage().region(), "eu");
  EXPECT_EQ(b.storage().access_key_id(), "AKID");
  EXPECT_EQ(b.storage().access_key_secret(), "");
  // The store keeps its own values.
  EXPECT_EQ(conf.platform().access_token(), "secret-token");
  EXPECT_EQ(conf.storage().access_key_secret(), "secret-key");
  EXPECT_EQ(resp->SerializeAsString().find("secret"), std::string::npos);
}

TEST(ListConfigs, AbsentSectionsStayAbsent) {
  auto& conf = config::DaemonConf().Bootstrap;
  conf.Clear();
  rpc::CallContext call("/x/y", std::nullopt, {}, "");
  auto resp = configSrv().ListConfigs(call, {});
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->has_bootstrap());
  EXPECT_EQ(resp->bootstrap().address(), "");
  EXPECT_FALSE(resp->bootstrap().has_platform());
  EXPECT_FALSE(resp->bootstrap().has_storage());
}

}  // namespace
}  // namespace wukd::grpcsvc
