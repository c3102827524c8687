// The API server's caps with independent clients: with the UploadFile lane
// full (one thread, one queued), a further UploadFile gets RESOURCE_EXHAUSTED
// from grpc++, from gRPC-Web by hand over curl (binary and text) and from
// Connect for Node, while GetVersion is served on; the queued call runs once
// the lane frees up. A grpc++ channel whose idle connection is closed to make
// room (GOAWAY) calls again on a new one. The server as a process held to few
// descriptors by prlimit still serves a grpc++ client behind an idle flood.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/apiserver/http_options.h"
#include "internal/apiserver/server.h"
#include "lib/http/server.h"
#include "lib/http/test_clients.h"
#include "lib/testutil/files.h"
#include "lib/testutil/temp_dir.h"
#include "veltora/wukd/v1alpha1/services/version.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace services = veltora::wukd::v1alpha1::services;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kUploadPath[] = "/veltora.wukd.v1alpha1.services.FileService/UploadFile";
constexpr char kBusy[] = "server busy: too many calls waiting, try again later";

std::string ReadFile(const fs::path& p) { return testutil::ReadFile(p).value_or(""); }

// The server on default settings and an unopened store (its upload states
// kept in memory).
wukd::apiserver::APIServer unstoredServer() {
  return wukd::apiserver::APIServer(wukd::config::DaemonSettingsRecord{},
                                    std::make_shared<wukd::storage::DB>(),
                                    std::make_shared<wukd::manager::UploadProgress>());
}

// The daemon's handler stack and HTTP options, with a slow lane of one thread
// and one queued call, and UploadFile held until released.
class OverloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Start(wukd::apiserver::HTTPServerOptions(wukd::config::DaemonSettingsRecord{}));
  }

  void Start(http::ServerOptions options) {
    auto stack = unstoredServer().NewHandler();
    ASSERT_TRUE(stack);
    options.lanes.at(wukd::apiserver::kSlowLane) = {.max_threads = 1, .max_queued = 1};
    server_ = std::make_unique<http::Server>(
        [this, stack = *stack](http::Request& r) {
          if (r.path == kUploadPath) {
            std::unique_lock lock(mu_);
            ++holding_;
            cv_.notify_all();
            cv_.wait_for(lock, 20s, [&] { return released_; });
          }
          return stack(r);
        },
        std::move(options));
    ASSERT_TRUE(server_->Listen("127.0.0.1", "0"));
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    Release();
    if (server_) (void)server_->Shutdown();
    if (serving_.valid()) serving_.wait();
    server_.reset();
  }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return holding_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::shared_ptr<grpc::Channel> Channel() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                     grpc::InsecureChannelCredentials(), args);
  }

  // A unary call through grpc++'s generic stub; `done` is set with its status.
  struct Pending {
    grpc::ClientContext ctx;
    grpc::ByteBuffer req, resp;
    std::promise<grpc::Status> status;
  };
  std::future<grpc::Status> Call(grpc::GenericStub& stub, const std::string& method,
                                 std::vector<std::unique_ptr<Pending>>& keep) {
    auto p = std::make_unique<Pending>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::Slice empty("");
    p->req = grpc::ByteBuffer(&empty, 1);
    auto f = p->status.get_future();
    Pending* raw = p.get();
    stub.UnaryCall(&raw->ctx, method, grpc::StubOptions(), &raw->req, &raw->resp,
                   [raw](grpc::Status s) { raw->status.set_value(s); });
    keep.push_back(std::move(p));
    return f;
  }

  std::string Curl(const std::string& args) {
    return http::testing::Shell("curl -sS --max-time 10 " + args + " 2>&1").out;
  }
  std::string Node(const std::string& args) {
    std::string dir = NODE_CLIENT_DIR;
    // Both process-test binaries may come here at once on a fresh tree: one
    // installs under the lock, the other waits and finds it done.
    if (!fs::exists(dir + "/node_modules/.installed")) {
      http::testing::Shell(
          "cd " + dir +
          " && flock .npm-install.lock sh -c 'test -e node_modules/.installed || "
          "{ npm ci --no-audit --no-fund >/dev/null 2>&1 && touch node_modules/.installed; }'");
    }
    return http::testing::Shell("node " + dir + "/client.mjs --url " + Url() +
                                " --descriptors " DESCRIPTOR_SET " " + args + " 2>&1")
        .out;
  }

  std::unique_ptr<http::Server> server_;
  std::future<base::Status> serving_;
  testutil::TempDir tmp_{"overload-"};
  const fs::path dir_ = tmp_.path();
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

TEST_F(OverloadTest, CallBeyondTheUploadQueueIsResourceExhaustedForEveryClient) {
  auto channel = Channel();
  grpc::GenericStub stub(channel);
  std::vector<std::unique_ptr<Pending>> keep;
  auto running = Call(stub, kUploadPath, keep);
  ASSERT_TRUE(WaitHolding(1));
  auto queued = Call(stub, kUploadPath, keep);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);

  // grpc++ over HTTP/2.
  auto refused = Call(stub, kUploadPath, keep);
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  grpc::Status st = refused.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), kBusy);

  // gRPC-Web by hand over HTTP/1.1: the status in the trailer frame.
  fs::path frame = dir_ / "frame";
  std::ofstream(frame, std::ios::binary) << std::string(5, '\0');
  fs::path body = dir_ / "body";
  std::string headers = Curl("--http1.1 -D - -o " + body.string() +
                             " -H 'content-type: application/grpc-web+proto' --data-binary @" +
                             frame.string() + " " + Url() + kUploadPath);
  EXPECT_THAT(headers, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(headers, HasSubstr("Content-Type: application/grpc-web+proto"));
  // The trailer frame's lines come sorted by name.
  std::string trailer = "grpc-message: " + std::string(kBusy) + "\r\ngrpc-status: 8\r\n";
  std::string expected = std::string("\x80\0\0\0", 4) + static_cast<char>(trailer.size()) + trailer;
  EXPECT_EQ(ReadFile(body), expected);
  std::ofstream(frame, std::ios::binary) << "AAAAAAA=";
  headers = Curl("--http1.1 -D - -o " + body.string() +
                 " -H 'content-type: application/grpc-web-text+proto' --data-binary @" +
                 frame.string() + " " + Url() + kUploadPath);
  EXPECT_THAT(headers, HasSubstr("Content-Type: application/grpc-web-text+proto"));
  std::string b64 = http::testing::Shell("base64 -d " + body.string() + " | tail -c +6").out;
  EXPECT_EQ(b64, trailer);

  // Connect for Node's gRPC-Web transport, over HTTP/1.1 and HTTP/2.
  for (std::string http : {"1.1", "2"}) {
    std::string out = Node(
        "--service veltora.wukd.v1alpha1.services.FileService --method uploadFile --http " + http);
    EXPECT_THAT(out, HasSubstr("\"code\":\"ResourceExhausted\"")) << http << ": " << out;
    EXPECT_THAT(out, HasSubstr(kBusy)) << http;
  }

  // Quick calls are served meanwhile, on the same connection.
  auto version = services::VersionService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  veltora::common::Version v;
  EXPECT_TRUE(version->GetVersion(&ctx, services::GetVersionRequest(), &v).ok());

  // The refused calls never reached the handler; the queued one runs.
  EXPECT_EQ(holding_, 1);
  Release();
  for (auto* f : {&running, &queued}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    grpc::Status s = f->get();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN) << "the handler's own answer";
    EXPECT_THAT(s.error_message(), HasSubstr("Get file abs path failed"));
  }
  EXPECT_EQ(holding_, 2);
}

// The channel's connection, idle after its first call, is the one closed
// when the cap is reached; grpc++ takes the GOAWAY and calls again.
TEST(OverloadEvictionTest, GrpcChannelCallsAgainAfterItsIdleConnectionWasEvicted) {
  auto options = wukd::apiserver::HTTPServerOptions(wukd::config::DaemonSettingsRecord{});
  options.max_connections = 4;
  auto stack = unstoredServer().NewHandler();
  ASSERT_TRUE(stack);
  http::Server server(*stack, options);
  ASSERT_TRUE(server.Listen("127.0.0.1", "0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = services::VersionService::NewStub(channel);
  auto call = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    veltora::common::Version v;
    return stub->GetVersion(&ctx, services::GetVersionRequest(), &v);
  };
  ASSERT_TRUE(call().ok());
  std::vector<std::unique_ptr<http::testing::RawClient>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<http::testing::RawClient>(server.port()));
  }
  // The earliest flood connections were closed in turn too.
  EXPECT_TRUE(flood[0]->ClosedWithin(2s));
  for (int i = 0; i < 3; ++i) {
    grpc::Status st = call();
    EXPECT_TRUE(st.ok()) << i << ": " << st.error_message();
  }
  (void)server.Shutdown();
  serving.wait();
}

}  // namespace

namespace {

// A connection is busy only while it has a call in a lane: with the lanes
// holding fewer calls than the connection cap, some connection is always idle
// at the cap, so no flood of calls can keep a newcomer out.
TEST(OverloadLimitsTest, LanesHoldFewerCallsThanTheConnectionCap) {
  auto options = wukd::apiserver::HTTPServerOptions(wukd::config::DaemonSettingsRecord{});
  std::size_t calls = 0;
  for (const auto& lane : options.lanes) calls += lane.max_threads + lane.max_queued;
  EXPECT_LT(calls, options.max_connections);
  EXPECT_EQ(options.lanes.size(), 4u);
}

}  // namespace

namespace {

// The API server as a process held to 64 descriptors by prlimit, more idle
// connections than that waiting: the connection cap, taken from the limit,
// closes idle connections for those waiting before the descriptors run out
// (the rest stay for uploads), and a grpc++ client behind them all is served.
TEST(OverloadDescriptorsTest, ServerUnderADescriptorLimitKeepsItsReserveAndServesAClient) {
  testutil::TempDir tmp("overload-fds-");
  const fs::path dir = tmp.path();
  int port = 0;
  {
    http::Server probe([](http::Request&) { return http::Response{}; });
    ASSERT_TRUE(probe.Listen("127.0.0.1", "0"));
    port = probe.port();
  }
  std::string out = (dir / "out").string();
  auto started =
      http::testing::Shell("WUKD_ADDRESS=tcp://127.0.0.1:" + std::to_string(port) +
                           " prlimit --nofile=64:64 " SERVE_BINARY " >" + out + " 2>&1 & echo $!");
  int pid = std::stoi(started.out);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    http::testing::RawClient c(port);
    up = c.connected();
    if (!up) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(up);
  std::vector<std::unique_ptr<http::testing::RawClient>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<http::testing::RawClient>(port));

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = services::VersionService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  veltora::common::Version v;
  grpc::Status st = stub->GetVersion(&ctx, services::GetVersionRequest(), &v);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(idle.front()->ClosedWithin(2s)) << "the longest-idle connection made room";
  kill(pid, SIGTERM);
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(25ms);
  kill(pid, SIGKILL);  // in case it did not end
  std::string log = ReadFile(out);
  EXPECT_THAT(log, Not(HasSubstr("too many open files"))) << log;
}

}  // namespace
