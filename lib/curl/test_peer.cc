/*
 * Gives tests real peers on the loopback address. MakeCertificate has openssl write a certificate
 * and key, which Start can pass to a Python echo server run as a child process; Start then waits
 * for the server's port to appear in a file and builds the URL from it. SilentPeer only binds and
 * listens. Both classes give up their process or socket in the destructor, so a URL is of use only
 * while its object lives.
 */
#include "lib/curl/test_peer.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/testutil/files.h"
#include "lib/testutil/shell.h"

extern char** environ;

namespace curl::test {

base::Result<CertFiles> MakeCertificate(const std::string& dir) {
  CertFiles files{dir + "/cert.pem", dir + "/key.pem"};
  auto r = testutil::RunShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      testutil::ShellQuote(files.key) + " -out " + testutil::ShellQuote(files.cert) + " 2>&1");
  if (r.status != 0) return base::Fail("openssl req failed: " + r.output);
  return files;
}

base::Status EchoServer::Start(const CertFiles* cert) {
  const std::string port_file = dir_.Path("port");
  std::vector<std::string> args = {"python3", std::string(CURL_TESTDATA_DIR) + "/echo_server.py",
                                   "--port-file", port_file};
  if (cert) {
    args.insert(args.end(), {"--cert", cert->cert, "--key", cert->key});
  }
  // argv points into the strings of args, so args must stay unchanged until the spawn; the null
  // entry ends the array.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    // Keeps the destructor from signalling a process that never started.
    pid_ = -1;
    return base::Fail("cannot start python3");
  }
  // 200 tries 25 ms apart wait about 5 seconds. An empty file counts as not ready, since it can
  // exist before the port is in it.
  for (int i = 0; i < 200; ++i) {
    if (auto port = testutil::ReadFile(port_file); port && !port->empty()) {
      url_ = std::string(cert ? "https" : "http") + "://127.0.0.1:" + *port;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return base::Fail("the echo server did not start");
}

EchoServer::~EchoServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, which would otherwise stay a zombie until the test process ends.
    waitpid(pid_, nullptr, 0);
  }
}

SilentPeer::SilentPeer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left 0, so the kernel picks a free one and getsockname reads it back for the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

SilentPeer::~SilentPeer() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace curl::test
