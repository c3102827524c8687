// The API server's run loop on a loopback port: shutdown by context and by
// signal, the start and shutdown lines, the fatal ends, and the handler stack
// with its per-call lines.
#include "internal/apiserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "internal/apiserver/http_options.h"
#include "internal/config/wukd/config.h"
#include "lib/log/text_formatter.h"
#include "lib/log/writers.h"
#include "lib/rpc/wire.h"
#include "veltora/common/version.pb.h"
#include "veltora/wukd/v1alpha1/services/upload.pb.h"
#include "veltora/wukd/v1alpha1/services/version.pb.h"
#include "version/version.h"

namespace wukd::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Log sink that gathers lines in memory for the tests to search. The mutex is needed because Run
// logs from another thread while the test thread calls Text.
class MemoryWriter : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Lines are joined just as they arrive, with nothing added between them, so the tests look for
    // substrings instead of comparing whole lines.
    text_ += line;
    return {};
  }
  // Returns a copy made under the lock, so the caller can search it while the server goes on
  // logging.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The server on default settings and an unopened store (its upload states
// kept in memory), as a daemon whose store could not be opened runs.
APIServer unstoredServer() {
  // Each call builds a new server with its own store and progress object, so no upload state
  // passes from one test to the next through them.
  return APIServer(config::DaemonSettingsRecord{}, std::make_shared<storage::DB>(),
                   std::make_shared<manager::UploadProgress>());
}

class APIServerTest : public ::testing::Test {
 protected:
  // The logger and the daemon configuration are process-wide, so both are reset before each test:
  // a new writer keeps out lines from earlier tests, and clearing Bootstrap removes an address
  // that an earlier test set.
  void SetUp() override {
    writer_ = std::make_shared<MemoryWriter>();
    logging::StandardLogger().SetOutput(writer_);
    logging::StandardLogger().SetFormatter(std::make_unique<logging::TextFormatter>());
    logging::StandardLogger().SetLevel(logging::Level::kInfo);
    config::DaemonConf().Bootstrap.Clear();
  }
  std::shared_ptr<MemoryWriter> writer_;
};

TEST_F(APIServerTest, HandlerStackServesVersionAndLogsTheCall) {
  // The server is a temporary that is gone after this statement, so the handler has to keep alive
  // whatever it needs for the calls below.
  auto handler = unstoredServer().NewHandler();
  ASSERT_TRUE(handler);
  http::Request req;
  req.method = "POST";
  req.path = "/veltora.wukd.v1alpha1.services.VersionService/GetVersion";
  req.proto_major = 2;
  req.headers.Add("content-type", "application/grpc");
  // A gRPC frame is a flag byte, a four-byte length and the message; here the message is empty,
  // which protobuf reads as a request with every field at its default.
  req.body = rpc::EncodeFrame(0, "");
  http::Response r = (*handler)(req);
  EXPECT_EQ(r.trailers.Get("grpc-status"), "0");
  auto frame = rpc::ReadFirstFrame(r.body, 1 << 20);
  ASSERT_TRUE(frame);
  veltora::common::Version v;
  ASSERT_TRUE(v.ParseFromString(std::string(frame->message)));
  EXPECT_EQ(v.title(), wukd::version::Build().version);
  std::string log = writer_->Text();
  EXPECT_THAT(log, HasSubstr("msg=\"finished unary call with code OK\""));
  EXPECT_THAT(log, HasSubstr("grpc.service=veltora.wukd.v1alpha1.services.VersionService"));

  // The file service is registered too: an empty name fails in its handler
  // with a plain error, so the client sees Unknown and the call is logged.
  req.path = "/veltora.wukd.v1alpha1.services.FileService/UploadFile";
  // Only the path has changed: the body is still the empty frame of the first call, and that is
  // what gives the upload request its empty name.
  r = (*handler)(req);
  EXPECT_EQ(r.trailers.Get("grpc-status"), "2");
  // The gap in "stat : no such file" is where the empty name stands.
  EXPECT_EQ(r.trailers.Get("grpc-message"),
            "Get file abs path failed: File not exist: stat : no such file or directory");
  EXPECT_THAT(writer_->Text(),
              HasSubstr("level=error msg=\"finished unary call with code Unknown\""));

  // And the upload service: an empty list, and NotFound for a path never uploaded.
  req.path = "/veltora.wukd.v1alpha1.services.UploadService/ListUploads";
  r = (*handler)(req);
  EXPECT_EQ(r.trailers.Get("grpc-status"), "0");
  frame = rpc::ReadFirstFrame(r.body, 1 << 20);
  ASSERT_TRUE(frame);
  // A response without entries serialises to zero bytes, so the frame is present but its message
  // is empty.
  EXPECT_EQ(frame->message, "");
  veltora::wukd::v1alpha1::services::CancelUploadRequest cancel;
  cancel.set_file("files//nowhere/x.bin");
  req.path = "/veltora.wukd.v1alpha1.services.UploadService/CancelUpload";
  // This call needs a file name, so the empty frame is replaced. The name goes in as
  // "files//nowhere/x.bin" and comes back in the error as "/nowhere/x.bin", without the leading
  // "files/".
  req.body = rpc::EncodeFrame(0, cancel.SerializeAsString());
  r = (*handler)(req);
  EXPECT_EQ(r.trailers.Get("grpc-status"), "5");
  EXPECT_EQ(r.trailers.Get("grpc-message"), "No upload of file: /nowhere/x.bin");
  EXPECT_THAT(writer_->Text(), HasSubstr("msg=\"Cancel upload failed: No upload of file: "
                                         "/nowhere/x.bin\""));
  EXPECT_THAT(writer_->Text(), HasSubstr("grpc.method=CancelUpload"));
}

// Asks lane_of directly, with requests that carry nothing but a path, so no server has to run. The
// case ending in "?x=1" checks that a query string does not move a call to another lane.
TEST(CallLanes, EachMethodOnItsLane) {
  auto options = HTTPServerOptions(config::DaemonSettingsRecord{});
  struct Case {
    const char* path;
    std::size_t lane;
  } cases[] = {
      {"/veltora.wukd.v1alpha1.services.FileService/UploadFile", kSlowLane},
      {"/veltora.wukd.v1alpha1.services.FileService/UploadFile?x=1", kSlowLane},
      {"/veltora.wukd.v1alpha1.services.UploadService/CancelUpload", kCancelLane},
      {"/veltora.wukd.v1alpha1.services.UploadService/WatchUploads", kWatchLane},
      {"/veltora.wukd.v1alpha1.services.UploadService/ListUploads", kQuickLane},
      {"/veltora.wukd.v1alpha1.services.FileService/ProgressUploadFile", kQuickLane},
      {"/veltora.wukd.v1alpha1.services.VersionService/GetVersion", kQuickLane},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.path = c.path;
    EXPECT_EQ(options.lane_of(req), c.lane) << c.path;
  }
  // One entry for each of the four lane constants used in the cases.
  ASSERT_EQ(options.lanes.size(), 4u);
}

TEST_F(APIServerTest, ContextEndStopsTheServerGracefully) {
  // Port 0 lets the kernel pick a free port, so the test cannot collide with a running daemon or
  // another test.
  config::DaemonConf().Bootstrap.set_address("tcp://127.0.0.1:0");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Run blocks until shutdown, so it gets a thread of its own; the lambda holds its own copy of
  // the context pointer.
  auto done = std::async(std::launch::async, [ctx = ctx] { return unstoredServer().Run(ctx); });
  // Leaves Run time to start serving before the context ends, since the start line is expected in
  // the log as well as the shutdown lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A future yields its value once, so the status is kept for both the check and the error text.
  base::Status st = done.get();
  EXPECT_TRUE(st) << st.error().text();
  std::string log = writer_->Text();
  // The line shows the configured port, 0, not the one the kernel chose.
  EXPECT_THAT(log, HasSubstr("msg=\"gRPC server is starting on port 0\""));
  EXPECT_THAT(log, HasSubstr("msg=\"gRPC server is shutting down\""));
  EXPECT_THAT(log, HasSubstr("msg=\"gRPC server shutdown gracefully\""));
}

TEST_F(APIServerTest, SigtermStopsTheServer) {
  config::DaemonConf().Bootstrap.set_address("tcp://127.0.0.1:0");
  // As the daemon's main does: the signals stay blocked in every thread.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must come before the server thread is started, because a new thread inherits the mask of its
  // creator. With SIGTERM unblocked in some thread, its default action would end the whole test
  // process.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto done = std::async(std::launch::async,
                         [] { return unstoredServer().Run(base::Context::Background()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Sent to the process, not to one thread; being blocked, the signal stays pending until Run
  // takes it.
  kill(getpid(), SIGTERM);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // Restored only after Run has returned and so has taken the signal; a SIGTERM still pending
  // would be delivered on unblocking.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_THAT(writer_->Text(), HasSubstr("msg=\"gRPC server shutdown gracefully\""));
}

TEST_F(APIServerTest, UnusableAddressIsFatal) {
  // An empty address, one without a scheme and one without a port all end with the same parse
  // message.
  for (std::string address : {"", "127.0.0.1:8091", "tcp://nocolon"}) {
    // The statement runs in a child process, so neither the exit nor the changed logger and
    // address reach this one. The child logs to stderr because that is the stream the pattern is
    // matched against; the pattern stops at "addr=", leaving the address itself unchecked.
    EXPECT_EXIT(
        {
          logging::StandardLogger().SetOutput(logging::StderrWriter());
          config::DaemonConf().Bootstrap.set_address(address);
          (void)unstoredServer().Run(base::Context::Background());
        },
        ::testing::ExitedWithCode(1),
        "level=fatal msg=\"Listen failed: parse tcp name: no match found for given string\" "
        "addr=")
        << address;
  }
}

}  // namespace
}  // namespace wukd::apiserver
