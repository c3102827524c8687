// wukctl progress, config and version: one call each, shown as text or JSON.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>

#include "cmd/wukctl/commands.h"
#include "cmd/wukctl/file_upload.h"
#include "cmd/wukctl/json_text.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"
#include "version/version.h"

namespace wukctl {
namespace {

using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

// The message in the API's JSON mapping, every field present.
base::Result<std::string> messageJson(const google::protobuf::Message& m, bool pretty) {
  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = pretty;
  // Compact output, used for the versions, also prints plain fields that hold their default; the
  // pretty output, used for the configuration, leaves those out.
  opts.always_print_primitive_fields = !pretty;
  if (auto st = google::protobuf::util::MessageToJsonString(m, &json, opts); !st.ok()) {
    return base::Fail(std::string(st.message()));
  }
  return json;
}

// JSON parses as flow-style YAML; a person reads block style better.
void blockStyle(YAML::Node node) {
  // A YAML::Node is a handle to shared data, so styling this copy changes the caller's tree. Each
  // map or list carries its own style, hence the recursion; scalars end it.
  if (node.IsMap() || node.IsSequence()) {
    node.SetStyle(YAML::EmitterStyle::Block);
    for (auto it = node.begin(); it != node.end(); ++it)
      blockStyle(node.IsMap() ? it->second : *it);
  }
}

void printVersion(const char* who, const veltora::common::Version& v) {
  std::printf("%s %s\n", who, v.title().c_str());
  if (v.has_create_time()) {
    std::printf("  built:  %s\n",
                google::protobuf::util::TimeUtil::ToString(v.create_time()).c_str());
  }
  if (!v.ref_sha256().empty()) std::printf("  commit: %s\n", v.ref_sha256().c_str());
  if (!v.git_tag().empty()) std::printf("  tag:    %s\n", v.git_tag().c_str());
  if (!v.git_tree_state().empty()) std::printf("  tree:   %s\n", v.git_tree_state().c_str());
}

}  // namespace

base::Status RunProgress(const cli::Parsed& p, const DaemonClient& daemon) {
  if (p.args.size() != 1) return std::unexpected(UsageError("progress needs exactly one FILE"));
  // Made absolute here because a relative path is meant against wukctl's working directory, which
  // the daemon need not share.
  std::string path = AbsolutePath(p.args[0]);
  // The resource name is the prefix plus the whole path, so /data/a.bin is asked for as
  // files//data/a.bin.
  auto progress = daemon.ProgressUploadFile("files/" + path);
  if (!progress) return std::unexpected(progress.error());
  std::string state = State::UploadState_Name(progress->upload_state());
  if (p.Flag("json")) {
    // ordered_json keeps the keys in the order written here.
    nlohmann::ordered_json doc = {{"path", path},
                                  {"uploadState", state},
                                  {"progressPercentage", progress->progress_percentage()}};
    std::printf("%s\n", JsonText(doc).c_str());
  } else {
    std::printf("%.2f%% %s\n", progress->progress_percentage(), state.c_str());
  }
  return {};
}

base::Status RunConfig(const cli::Parsed& p, const DaemonClient& daemon) {
  if (!p.args.empty()) return std::unexpected(UsageError("config takes no arguments"));
  auto configs = daemon.ListConfigs();
  if (!configs) return std::unexpected(configs.error());
  // The daemon leaves credentials out; make sure none is printed either way.
  auto* bootstrap = configs->mutable_bootstrap();
  // The has_ checks matter: mutable_platform() on an unset field would create it, and an empty
  // section would show up in the output. Both fields are cleared before rendering, so the JSON and
  // YAML forms are covered alike.
  if (bootstrap->has_platform()) bootstrap->mutable_platform()->clear_access_token();
  if (bootstrap->has_storage()) bootstrap->mutable_storage()->clear_access_key_secret();
  auto json = messageJson(*bootstrap, /*pretty=*/true);
  if (!json) return std::unexpected(json.error().Wrap("cannot render the configuration"));
  if (p.Flag("json")) {
    // No newline is added, as the pretty JSON text ends with its own.
    std::printf("%s", json->c_str());
    return {};
  }
  // yaml-cpp reports failures by throwing; they become a Status here like the other errors of a
  // command.
  try {
    YAML::Node node = YAML::Load(*json);
    blockStyle(node);
    YAML::Emitter out;
    out << node;
    std::printf("%s\n", out.c_str());
  } catch (const std::exception& e) {
    return base::Fail(std::string("cannot render the configuration: ") + e.what());
  }
  return {};
}

base::Status RunVersion(const cli::Parsed& p, const DaemonClient& daemon) {
  if (!p.args.empty()) return std::unexpected(UsageError("version takes no arguments"));
  veltora::common::Version mine = wukd::version::GetVersion();
  if (!p.Flag("json")) {
    printVersion("wukctl", mine);
    // Puts wukctl's own version out before the daemon is asked, so it is seen even when that call
    // is slow or fails. With --json nothing is printed until both versions are known, since they
    // share one document.
    std::fflush(stdout);
  }
  auto theirs = daemon.GetVersion();
  if (!theirs) return std::unexpected(theirs.error());
  if (!p.Flag("json")) {
    printVersion("wukd", *theirs);
    return {};
  }
  auto a = messageJson(mine, false), b = messageJson(*theirs, false);
  // When a holds a value the failure must be b's; otherwise a's error is reported, even if both
  // failed.
  if (!a || !b) return base::Fail("cannot render the versions: " + (a ? b : a).error().text());
  // The false argument turns exceptions off: text that does not parse would give a discarded value
  // instead of a throw.
  nlohmann::ordered_json doc = {{"wukctl", nlohmann::ordered_json::parse(*a, nullptr, false)},
                                {"wukd", nlohmann::ordered_json::parse(*b, nullptr, false)}};
  std::printf("%s\n", JsonText(doc).c_str());
  return {};
}

}  // namespace wukctl
