/*
 * Runs the Node server as a child process and talks to it through files in one temporary
 * directory. Start writes the configuration, spawns the child with the file paths as arguments,
 * then polls the port file until the child has written its port, from which the URL is built.
 * After that SetConfig swaps the configuration file, while Requests and Log read the record and
 * the output afresh at each call and keep nothing in memory. The destructor stops the child and
 * waits for it.
 */
#include "test/fake-platform/fake_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fakeplatform {
namespace {

// A file that cannot be opened reads as "", with no error. Start counts on this while the port
// file does not exist yet, and Requests then returns an empty list.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes and flushes the stream before the rename. The rename replaces the old
    // file in one step within the same directory, so the server reads either the old or the new
    // configuration, not half of one.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(tmp, path);
}

std::string unhex(const std::string& hex) {
  std::string out;
  // Two digits make one byte: "0a04" gives 0x0a 0x04. A last single digit is dropped, and
  // std::stoi throws on a pair that does not start as hex.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Node reads header bytes as Latin-1 characters, which the record holds as
// UTF-8: back to the bytes that came on the wire.
std::string wireBytes(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xc0 && c <= 0xc3 && i + 1 < utf8.size()) {
      // Example: the wire bytes c3 a9 are recorded as c3 83 c2 a9. The pair c3 83 gives 0xc0 |
      // 0x03 = 0xc3, and c2 a9 gives 0x80 | 0x29 = 0xa9.
      out.push_back(
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f)));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

base::Result<TLSFiles> FakePlatform::MakeCertificate(const std::string& dir) {
  TLSFiles files{dir + "/cert.pem", dir + "/key.pem"};
  // The address is given as a subject alternative name because clients that connect by IP check it
  // there. With -nodes the key is not encrypted, so no passphrase is asked for.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
      " -keyout '" +
      files.key + "' -out '" + files.cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return base::Fail("openssl req failed");
  return files;
}

base::Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(const nlohmann::json& config,
                                                                std::optional<TLSFiles> tls) {
  std::unique_ptr<FakePlatform> fp(new FakePlatform());
  // Written before the spawn, so the file is there whenever the child first reads it.
  fp->SetConfig(config);

  std::string server = std::string(FAKE_PLATFORM_DIR) + "/server.js";
  std::string port_file = fp->dir_.Path("port");
  std::vector<std::string> args = {"node",        server,
                                   "--config",    fp->dir_.Path("config.json"),
                                   "--record",    fp->dir_.Path("requests.jsonl"),
                                   "--port-file", port_file};
  if (tls) {
    args.insert(args.end(), {"--tls-cert", tls->cert, "--tls-key", tls->key});
  }
  // These pointers lead into the strings of args, so they are collected after the last insert,
  // which could move the strings. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string log = fp->dir_.Path("server.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the open of descriptor 1, so that stderr lands in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawnp(&fp->pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Keeps the destructor from signalling or waiting for a child that was not started.
    fp->pid_ = -1;
    return base::Fail("cannot start node");
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string port = readFile(port_file);
    // The newline marks the number as complete; a port file caught half written is read again in
    // the next round.
    if (!port.empty() && port.back() == '\n') {
      port.pop_back();
      fp->url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
      return fp;
    }
    int status;
    if (waitpid(fp->pid_, &status, WNOHANG) == fp->pid_) {
      // waitpid has reaped the child, so its pid may be reused; the destructor must not signal it.
      fp->pid_ = -1;
      return base::Fail("fake platform exited: " + fp->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaving here destroys fp, which also stops the child that is still running.
  return base::Fail("fake platform did not start: " + fp->Log());
}

FakePlatform::~FakePlatform() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    // Waits until the child is gone, since dir_, which holds its files, is destroyed right after
    // this body.
    waitpid(pid_, &status, 0);
  }
}

void FakePlatform::SetConfig(const nlohmann::json& config) {
  writeFileAtomically(dir_.Path("config.json"), config.dump());
}

std::vector<RecordedRequest> FakePlatform::Requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream in(readFile(dir_.Path("requests.jsonl")));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse, such as one still being written, is left out; a later call reads
    // the file again.
    if (j.is_discarded()) continue;
    RecordedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("url", "");
    r.http_version = j.value("httpVersion", "");
    const auto& raw = j["rawHeaders"];
    // Names and values alternate in one flat list, hence the step of two.
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      r.headers.Add(raw[i].get<std::string>(), wireBytes(raw[i + 1].get<std::string>()));
    }
    r.body = unhex(j.value("body", ""));
    out.push_back(std::move(r));
  }
  return out;
}

std::string FakePlatform::Log() const { return readFile(dir_.Path("server.log")); }

}  // namespace fakeplatform
