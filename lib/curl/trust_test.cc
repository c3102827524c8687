// The CA rule and the store's recovery from sources that fail to load.
#include "lib/curl/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include "lib/curl/test_peer.h"
#include "lib/testutil/files.h"
#include "lib/testutil/log_capture.h"
#include "lib/testutil/scoped_env.h"
#include "lib/testutil/temp_dir.h"

namespace curl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Counts what the store holds in memory. A loaded bundle adds its certificates, while a hashed
// directory adds only a place to look later, so a directory on its own leaves the count unchanged.
int objects(const StorePtr& store) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
}

// The warnings about CA sources so far, as "path: message".
std::vector<std::string> warnings(const testutil::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.At(logging::Level::kWarning)) {
    auto path = line.fields.find("path");
    // A warning without a path field still gives an entry, with nothing before the colon, so the
    // size checks below count it too.
    out.push_back((path == line.fields.end() ? "" : path->second) + ": " + line.message);
  }
  return out;
}

TEST(TrustTest, TheVariablesReplaceTheSystemsSources) {
  testutil::ScopedEnv env;
  env.Unset("SSL_CERT_FILE");
  env.Unset("SSL_CERT_DIR");
  // Taken while both variables are unset, so this is the built-in baseline the later expectations
  // compare with.
  const TrustSources system = TrustSources::FromEnvironment();
  ASSERT_THAT(system.files, SizeIs(1));  // libcurl's bundle
  ASSERT_THAT(system.dirs, SizeIs(1));   // and directory

  env.Set("SSL_CERT_FILE", "/srv/ca.pem");
  EXPECT_EQ(TrustSources::FromEnvironment(),
            (TrustSources{.files = {"/srv/ca.pem"}, .dirs = system.dirs}));
  env.Set("SSL_CERT_DIR", "/srv/certs:/opt/certs");
  // The list stays one unsplit string in dirs; loadDirs splits it at the colons when a store is
  // filled.
  EXPECT_EQ(TrustSources::FromEnvironment(),
            (TrustSources{.files = {"/srv/ca.pem"}, .dirs = {"/srv/certs:/opt/certs"}}));
  // Empty is the same as unset.
  env.Set("SSL_CERT_FILE", "");
  env.Set("SSL_CERT_DIR", "");
  EXPECT_EQ(TrustSources::FromEnvironment(), system);
}

TEST(TrustTest, AFailedBundleIsReportedOnceAndLoadedAgainUntilItLoads) {
  testutil::TempDir dir("curl-trust-");
  auto cert = test::MakeCertificate(dir.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  const std::string path = dir.Path("ca.pem");
  const TrustSources sources{.files = {path}, .dirs = {}};
  testutil::LogCapture logs;

  // Missing: an empty store, reported with the path and the reason, once.
  EXPECT_EQ(objects(TrustedStore(sources)), 0);
  // Nothing was kept, so this call loads and fails again, but with the reason already recorded for
  // the path, which adds no second warning.
  EXPECT_EQ(objects(TrustedStore(sources)), 0);
  EXPECT_THAT(warnings(logs),
              ElementsAre(path + ": Cannot load trusted CA certificates: open " + path +
                          ": no such file or directory; trying again at the next "
                          "TLS connection"));

  // Present but holding no certificate: a new reason, reported.
  ASSERT_TRUE(testutil::WriteFile(path, "not a certificate\n"));
  // The file now opens, so the failure comes from the parsing step and its reason starts with
  // "read" instead of "open". That change of text is what brings the second warning.
  EXPECT_EQ(objects(TrustedStore(sources)), 0);
  ASSERT_THAT(warnings(logs), SizeIs(2));
  EXPECT_THAT(warnings(logs)[1], HasSubstr("read " + path + ": "));

  // The certificate arrives: the next use loads it, and the store is kept.
  ASSERT_TRUE(testutil::WriteFile(path, *testutil::ReadFile(cert->cert)));
  StorePtr loaded = TrustedStore(sources);
  EXPECT_EQ(objects(loaded), 1);
  // An equal pointer means the kept store was handed out again rather than a new one loaded.
  EXPECT_EQ(TrustedStore(sources).get(), loaded.get());
  EXPECT_THAT(warnings(logs), SizeIs(2));
}

TEST(TrustTest, AStoreWithAFailedSourceIsNotKept) {
  testutil::TempDir dir("curl-trust-");
  auto cert = test::MakeCertificate(dir.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  const std::string missing_dir = dir.Path("certs");
  const TrustSources sources{.files = {cert->cert}, .dirs = {missing_dir}};
  testutil::LogCapture logs;

  StorePtr first = TrustedStore(sources);
  EXPECT_EQ(objects(first), 1);  // what did load is used
  // `first` is still held here, so a fresh store cannot reuse its address and the comparison is
  // reliable.
  EXPECT_NE(TrustedStore(sources).get(), first.get());
  EXPECT_THAT(
      warnings(logs),
      ElementsAre(missing_dir + ": Cannot load trusted CA certificates: open " + missing_dir +
                  ": no such file or directory; trying again at the next TLS connection"));

  // An empty directory is enough to complete the sources: it has to open and be added, not to
  // contain a certificate.
  ASSERT_EQ(mkdir(missing_dir.c_str(), 0755), 0);
  StorePtr complete = TrustedStore(sources);
  EXPECT_EQ(TrustedStore(sources).get(), complete.get());
}

TEST(TrustTest, NoSourcesIsAnEmptyStoreNeverKept) {
  const TrustSources none{};
  StorePtr a = TrustedStore(none);
  EXPECT_EQ(objects(a), 0);
  // No load fails when there are no sources, so For() marks this case incomplete explicitly; each
  // call then builds a new store.
  EXPECT_NE(TrustedStore(none).get(), a.get());
}

}  // namespace
}  // namespace curl
