// The API server as a process (the real handler stack and run loop in
// apiserver_serve) against independent clients: grpc++ with prior knowledge,
// curl over HTTP/2 (upgrade and prior knowledge) and gRPC-Web over HTTP/1.1,
// and Connect for Node's gRPC-Web client. Also the run loop's ends: signal,
// a fresh HTTP/1 connection at shutdown, a port already in use.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/testutil/files.h"
#include "lib/testutil/shell.h"
#include "lib/testutil/temp_dir.h"
#include "veltora/wukd/v1alpha1/services/config.grpc.pb.h"
#include "veltora/wukd/v1alpha1/services/file.grpc.pb.h"
#include "veltora/wukd/v1alpha1/services/version.grpc.pb.h"
#include "version/version.h"

namespace {

namespace fs = std::filesystem;
namespace services = veltora::wukd::v1alpha1::services;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& p) { return testutil::ReadFile(p).value_or(""); }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs a shell command; its standard output.
std::string Shell(const std::string& cmd) { return testutil::RunShell(cmd).output; }

// One apiserver_serve process with its output in files.
class Server {
 public:
  explicit Server(std::vector<std::string> env = {}, int port = 0)
      : port_(port ? port : FreePort()), dir_("apiserver-" + std::to_string(port_) + "-") {
    env.push_back("WUKD_ADDRESS=tcp://127.0.0.1:" + std::to_string(port_));
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(dir_.Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(dir_.Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(SERVE_BINARY), nullptr};
      execve(SERVE_BINARY, argv, envp.data());
      _exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitReady() {
    for (int i = 0; i < 200; ++i) {
      int fd = Connect(port_);
      if (fd >= 0) {
        // Leave no half-handled connection behind: send EOF and wait until
        // the server has closed its side too, so that a signal sent right
        // after finds it idle.
        shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        while (poll(&p, 1, 2000) > 0 && read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        return true;
      }
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (exited_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Stdout() const { return ReadFile(dir_.Path("stdout")); }
  std::string Stderr() const { return ReadFile(dir_.Path("stderr")); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path dir() const { return dir_.path(); }

 private:
  int port_;
  testutil::TempDir dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Log lines of the server that mention `text`.
int CountLines(const std::string& log, const std::string& text) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// The log once it has a line that mentions `text`, or as it is after a few
// seconds. A call that runs on the connection's I/O thread writes its line
// just after its answer, so the line may still be on its way when the
// client has the answer.
std::string LogWithLine(Server& server, const std::string& text) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string log = server.Stdout();
  while (CountLines(log, text) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = server.Stdout();
  }
  return log;
}

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server({"WUKD_PLATFORM_ENDPOINT=https://platform.example",
                          "WUKD_PLATFORM_ACCESSTOKEN=secret-token", "WUKD_STORAGE_ACCESSKEYID=AKID",
                          "WUKD_STORAGE_ACCESSKEYSECRET=secret-key"});
    ready_ = server_->WaitReady();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << server_->Stdout() << server_->Stderr(); }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                               grpc::InsecureChannelCredentials());
  }
  // A raw unary call through grpc++'s generic stub.
  grpc::Status RawCall(const std::string& method, const std::string& payload) {
    grpc::GenericStub stub(Channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice slice(payload);
    grpc::ByteBuffer req(&slice, 1), resp;
    grpc::Status status;
    bool done = false;
    std::mutex mu;
    std::condition_variable cv;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      status = s;
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return status;
  }
  std::string Curl(const std::string& args) {
    return Shell("curl -sS --max-time 10 " + args + " 2>&1");
  }
  std::string Node(const std::string& args) {
    std::string dir = NODE_CLIENT_DIR;
    // Both process-test binaries may come here at once on a fresh tree: one
    // installs under the lock, the other waits and finds it done.
    if (!fs::exists(dir + "/node_modules/.installed")) {
      Shell("cd " + dir +
            " && flock .npm-install.lock sh -c 'test -e node_modules/.installed || "
            "{ npm ci --no-audit --no-fund >/dev/null 2>&1 && touch node_modules/.installed; }'");
    }
    return Shell("node " + dir + "/client.mjs --url " + server_->url() +
                 " --descriptors " DESCRIPTOR_SET " " + args + " 2>&1");
  }

  static Server* server_;
  static bool ready_;
};
Server* ProcessTest::server_ = nullptr;
bool ProcessTest::ready_ = false;

const char kVersionPath[] = "/veltora.wukd.v1alpha1.services.VersionService/GetVersion";

TEST_F(ProcessTest, GrpcPlusPlusCallsEveryService) {
  auto channel = Channel();
  {
    auto stub = services::VersionService::NewStub(channel);
    grpc::ClientContext ctx;
    veltora::common::Version v;
    grpc::Status st = stub->GetVersion(&ctx, services::GetVersionRequest(), &v);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(v.title(), wukd::version::Build().version);
  }
  {
    auto stub = services::ConfigService::NewStub(channel);
    grpc::ClientContext ctx;
    services::ListConfigsResponse resp;
    grpc::Status st = stub->ListConfigs(&ctx, services::ListConfigsRequest(), &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.bootstrap().address(), "tcp://127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(resp.bootstrap().platform().endpoint(), "https://platform.example");
    EXPECT_EQ(resp.bootstrap().platform().access_token(), "");
    EXPECT_EQ(resp.bootstrap().storage().access_key_id(), "AKID");
    EXPECT_EQ(resp.bootstrap().storage().access_key_secret(), "");
  }
  {
    auto stub = services::FileService::NewStub(channel);
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    grpc::Status st = stub->UploadFile(&ctx, services::UploadFileRequest(), &resp);
    // An empty name names no file: a plain handler error reaches the client
    // as Unknown with the whole text.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(),
              "Get file abs path failed: File not exist: stat : no such file or directory");
  }
  std::string log = server_->Stdout();
  EXPECT_THAT(log, HasSubstr("grpc.method=GetVersion"));
  EXPECT_THAT(log, HasSubstr("msg=\"finished unary call with code Unknown\""));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// A long path in an error text is shortened for the client (grpc++ refuses
// metadata past 8 KiB by default; past 64 KiB no answer could be sent at
// all); the handler's own log line keeps it whole.
TEST_F(ProcessTest, LongPathsInErrorTextsAreShortenedForTheClient) {
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\u00e9";
  const std::string cases[] = {"/tmp/" + std::string(100, 'a'), "/tmp/" + std::string(8000, 'b'),
                               "/tmp/" + std::string(70000, 'c'), "/tmp/" + wide};
  auto stub = services::FileService::NewStub(Channel());
  for (const std::string& path : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    services::ProgressUploadFileRequest req;
    req.set_file("files/" + path);
    services::ProgressUploadFileResponse resp;
    grpc::Status st = stub->ProgressUploadFile(&ctx, req, &resp);
    ASSERT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << path.size() << st.error_message();
    const std::string& msg = st.error_message();
    EXPECT_THAT(msg, HasSubstr("Get file abs path failed: File not exist: stat /tmp/"));
    if (path.size() <= 512) {
      EXPECT_THAT(msg, HasSubstr(path));
    } else {
      EXPECT_LE(msg.size(), 1024u);
      EXPECT_THAT(msg, HasSubstr("\u2026"));
      EXPECT_THAT(msg, HasSubstr(path.substr(path.size() - 300)));
    }
  }
  std::string log = server_->Stdout();
  EXPECT_THAT(log, HasSubstr("Get file abs path failed: File not exist: stat " + cases[1]));
  EXPECT_THAT(log, HasSubstr("Get file abs path failed: File not exist: stat " + cases[2]));
}

TEST_F(ProcessTest, GrpcPlusPlusDeadlineReachesTheLogLine) {
  auto stub = services::VersionService::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  // Marks this call's line.
  ctx.AddMetadata("x-test", "deadline");
  veltora::common::Version v;
  ASSERT_TRUE(stub->GetVersion(&ctx, services::GetVersionRequest(), &v).ok());
  std::string log = LogWithLine(*server_, "grpc.request.deadline=");
  EXPECT_GE(CountLines(log, "grpc.request.deadline="), 1);
}

TEST_F(ProcessTest, GrpcPlusPlusProtocolErrorsLeaveNoLogLine) {
  int before = CountLines(server_->Stdout(), "finished unary call");
  grpc::Status st = RawCall("/veltora.wukd.v1alpha1.services.VersionService/Nope", "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(),
            "unknown method Nope for service veltora.wukd.v1alpha1.services.VersionService");
  st = RawCall("/veltora.Nope/GetVersion", "");
  EXPECT_EQ(st.error_message(), "unknown service veltora.Nope");
  st = RawCall(kVersionPath, "\xff\xff");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), HasSubstr("grpc: error unmarshalling request: "));
  st = RawCall(kVersionPath, std::string(4 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "grpc: received message larger than max (4194305 vs. 4194304)");
  EXPECT_EQ(CountLines(server_->Stdout(), "finished unary call"), before);
}

// An empty GetVersionRequest in a gRPC frame, for curl.
std::string FrameFile(const fs::path& dir, const std::string& encoding) {
  fs::path p = dir / ("frame-" + encoding);
  std::string frame(5, '\0');
  std::ofstream(p, std::ios::binary) << (encoding == "text" ? std::string("AAAAAAA=") : frame);
  return p.string();
}

TEST_F(ProcessTest, CurlOverHttp2UpgradeAndPriorKnowledge) {
  std::string frame = FrameFile(server_->dir(), "binary");
  for (std::string mode : {"--http2-prior-knowledge", "--http2"}) {
    fs::path body = server_->dir() / "body";
    std::string headers = Curl(mode + " -D - -o " + body.string() +
                               " -H 'content-type: application/grpc' -H 'te: trailers'"
                               " --data-binary @" +
                               frame + " " + server_->url() + kVersionPath);
    EXPECT_THAT(headers, HasSubstr("HTTP/2 200")) << mode << "\n" << headers;
    EXPECT_THAT(headers, HasSubstr("content-type: application/grpc")) << mode;
    EXPECT_THAT(headers, HasSubstr("grpc-status: 0")) << mode;  // the trailer
    std::string b = ReadFile(body);
    ASSERT_GE(b.size(), 5u) << mode;
    veltora::common::Version v;
    EXPECT_TRUE(v.ParseFromString(b.substr(5))) << mode;
    EXPECT_EQ(v.title(), wukd::version::Build().version) << mode;
    if (mode == "--http2") {
      EXPECT_THAT(headers, HasSubstr("101 Switching Protocols"));
    }
  }
}

TEST_F(ProcessTest, CurlGrpcWebOverHttp1BinaryAndText) {
  fs::path body = server_->dir() / "web-body";
  std::string headers =
      Curl("--http1.1 -D - -o " + body.string() +
           " -H 'content-type: application/grpc-web+proto'"
           " -H 'origin: http://localhost:3000'"
           " --data-binary @" +
           FrameFile(server_->dir(), "binary") + " " + server_->url() + kVersionPath);
  EXPECT_THAT(headers, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(headers, HasSubstr("Content-Type: application/grpc-web+proto"));
  EXPECT_THAT(headers, HasSubstr("Vary: Origin"));
  EXPECT_THAT(headers, HasSubstr("Access-Control-Expose-Headers: Vary, Content-Type, "
                                 "grpc-status, grpc-message"));
  EXPECT_THAT(headers, Not(HasSubstr("Access-Control-Allow-Origin")));
  std::string b = ReadFile(body);
  EXPECT_TRUE(b.ends_with(std::string("\x80\0\0\0\x10grpc-status: 0\r\n", 21))) << b;

  headers = Curl("--http1.1 -D - -o " + body.string() +
                 " -H 'content-type: application/grpc-web-text+proto'"
                 " --data-binary @" +
                 FrameFile(server_->dir(), "text") + " " + server_->url() + kVersionPath);
  EXPECT_THAT(headers, HasSubstr("Content-Type: application/grpc-web-text+proto"));
  b = ReadFile(body);
  // Two padded chunks: the message frame, then the trailer frame.
  EXPECT_TRUE(b.ends_with("gAAAABBncnBjLXN0YXR1czogMA0K")) << b;

  headers = Curl("--http1.1 -D - -o " + body.string() +
                 " -H 'content-type: application/grpc-web-text' --data-binary 'not*base64' " +
                 server_->url() + kVersionPath);
  EXPECT_THAT(headers, HasSubstr("HTTP/1.1 200"));
  EXPECT_FALSE(ReadFile(body).empty());
}

TEST_F(ProcessTest, CurlNonGrpcOverHttp1IsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/wukd/v1alpha1/version"},
      // A preflight from a page on this machine; one from a foreign origin is
      // refused earlier, with 403.
      {"-X OPTIONS -H 'origin: http://127.0.0.1:3000' -H 'access-control-request-method: POST'",
       kVersionPath},
      {"-H 'content-type: Application/grpc-web' --data x", kVersionPath},
  };
  for (const auto& [options, path] : cases) {
    std::string out = Curl("--http1.1 -i " + options + " " + server_->url() + path);
    EXPECT_THAT(out, HasSubstr("HTTP/1.1 400")) << options << "\n" << out;
    EXPECT_TRUE(out.ends_with("gRPC requires HTTP/2\n")) << out;
    EXPECT_THAT(out, Not(HasSubstr("Access-Control"))) << options;
  }
}

TEST_F(ProcessTest, NodeGrpcWebClient) {
  const std::string version =
      "--service veltora.wukd.v1alpha1.services.VersionService "
      "--method getVersion";
  for (std::string http : {"1.1", "2"}) {
    std::string out = Node(version + " --http " + http);
    EXPECT_THAT(out, HasSubstr("\"ok\":true")) << http << ": " << out;
    EXPECT_THAT(out, HasSubstr("\"title\":\"" + std::string(wukd::version::Build().version) + "\""))
        << http;
  }
  std::string out = Node(
      "--service veltora.wukd.v1alpha1.services.ConfigService "
      "--method listConfigs --timeout-ms 5000");
  EXPECT_THAT(out, HasSubstr("\"endpoint\":\"https://platform.example\"")) << out;
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  out = Node("--service veltora.wukd.v1alpha1.services.FileService --method uploadFile");
  EXPECT_THAT(out, HasSubstr("\"code\":\"Unknown\"")) << out;
  EXPECT_THAT(out,
              HasSubstr("\"message\":\"Get file abs path failed: File not exist: stat : no such "
                        "file or directory\""));
  out = Node(version + " --text");
  EXPECT_THAT(out, HasSubstr("\"contentType\":\"application/grpc-web-text+proto\"")) << out;
  EXPECT_THAT(out, HasSubstr("\"title\":\"" + std::string(wukd::version::Build().version) + "\""));
  EXPECT_THAT(out, HasSubstr("grpc-status: 0\\r\\n"));
  EXPECT_GE(CountLines(server_->Stdout(), "grpc.request.deadline="), 1);
}

TEST_F(ProcessTest, ListensOnTheConfiguredHostOnly) {
  // The local address column of every listening socket on the port.
  std::string out =
      Shell("ss -Hltn 'sport = :" + std::to_string(server_->port()) + "' | awk '{print $4}'");
  EXPECT_EQ(out, "127.0.0.1:" + std::to_string(server_->port()) + "\n");
}

TEST(RunLoop, SigtermWithoutClientsShutsDownGracefully) {
  Server s;
  ASSERT_TRUE(s.WaitReady()) << s.Stdout() << s.Stderr();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
  std::string log = s.Stdout();
  EXPECT_THAT(
      log, HasSubstr("msg=\"gRPC server is starting on port " + std::to_string(s.port()) + "\""));
  EXPECT_THAT(log, HasSubstr("msg=\"gRPC server is shutting down\""));
  EXPECT_THAT(log, HasSubstr("msg=\"gRPC server shutdown gracefully\""));
}

TEST(RunLoop, FreshHttp1ConnectionMakesShutdownFail) {
  Server s;
  ASSERT_TRUE(s.WaitReady());
  int fd = Connect(s.port());  // accepted, no request yet
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.Signal(SIGINT);
  EXPECT_EQ(s.Wait(), 1);
  close(fd);
  EXPECT_THAT(s.Stdout(),
              HasSubstr("level=error msg=\"gRPC server shutdown failed: context canceled\""));
  EXPECT_THAT(s.Stdout(), HasSubstr("failed to close listener: context canceled"));
}

TEST(RunLoop, PortInUseIsFatalOnStandardError) {
  Server first;
  ASSERT_TRUE(first.WaitReady());
  Server second({}, first.port());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.Stdout(), HasSubstr("msg=\"gRPC server is starting on port " +
                                         std::to_string(first.port()) + "\""));
  EXPECT_TRUE(std::regex_match(
      second.Stderr(),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d FATAL: failed starting http server: .+\n)")))
      << second.Stderr();
}

}  // namespace
