#include "internal/config/wukd/config.h"

#include "lib/conf/decode.h"
#include "lib/conf/env.h"
#include "lib/conf/loader.h"
#include "lib/log/log.h"

namespace wukd::config {
namespace {

constexpr char kEnvPrefix[] = "WUKD_";

}  // namespace

DaemonGlobalConfig& DaemonConf() {
  // Destroyed at exit, once main has joined the threads that read it.
  static DaemonGlobalConfig globalConf;
  return globalConf;
}

void LoadDaemonConfig() {
  DaemonGlobalConfig& store = DaemonConf();
  store = DaemonGlobalConfig{};
  conf::Loader loader(".");

  if (auto st = loader.Load(conf::EnvSource(conf::ProcessEnviron(), kEnvPrefix)); !st) {
    logging::Warnf("Failed to load environments: %v", st.error());
  }
  if (auto st = conf::Decode(loader.All(), store.Bootstrap); !st) {
    // The field shows the loader's value at "." with secrets redacted; decode
    // errors name fields only, never their values.
    logging::WithField("config", conf::DescribeValue(loader.Get(".")))
        .Fatalf("Unmarshal config failed: %v", st.error());
  }
}

}  // namespace wukd::config
