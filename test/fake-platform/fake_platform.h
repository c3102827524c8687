// Test helper: runs the Node fake platform (server.js, Connect for Node) as a
// child process on a free port of 127.0.0.1, rewrites its answer
// configuration and reads back the requests it recorded. For tests only; one
// thread at a time per FakePlatform.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/headers.h"
#include "lib/testutil/temp_dir.h"

namespace fakeplatform {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string http_version;  // "1.1", "2.0"
  http::Headers headers;     // names as sent
  std::string body;          // raw bytes
};

struct TLSFiles {
  std::string cert;  // PEM certificate for 127.0.0.1, also the CA to trust
  std::string key;
};

class FakePlatform {
 public:
  // Starts the server with `config` (see server.js); with `tls`, HTTPS with
  // HTTP/2 offered by ALPN.
  static base::Result<std::unique_ptr<FakePlatform>> Start(const nlohmann::json& config,
                                                           std::optional<TLSFiles> tls = {});
  ~FakePlatform();

  // "http://127.0.0.1:PORT" (or https).
  const std::string& url() const { return url_; }
  // Replaces the answer configuration; read by the server at each request.
  void SetConfig(const nlohmann::json& config);
  std::vector<RecordedRequest> Requests() const;
  // The server's stdout and stderr so far.
  std::string Log() const;

  // A self-signed certificate for 127.0.0.1 made with the openssl command.
  static base::Result<TLSFiles> MakeCertificate(const std::string& dir);

 private:
  FakePlatform() = default;
  testutil::TempDir dir_{"fake-platform-"};
  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace fakeplatform
