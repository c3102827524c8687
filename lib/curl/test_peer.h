// Test helper: an independent HTTP/1.1 peer for lib/curl's tests (Python's
// http.server, testdata/echo_server.py, optionally over TLS with a
// certificate made by the openssl command), and a listening socket that
// never answers. For tests only; one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"
#include "lib/testutil/temp_dir.h"

namespace curl::test {

// A self-signed certificate for 127.0.0.1 (also the CA to trust) and its key.
struct CertFiles {
  std::string cert;
  std::string key;
};
base::Result<CertFiles> MakeCertificate(const std::string& dir);

class EchoServer {
 public:
  // Starts the server; with `cert`, HTTPS.
  base::Status Start(const CertFiles* cert = nullptr);
  ~EchoServer();
  // "http://127.0.0.1:PORT" or https.
  const std::string& url() const { return url_; }

 private:
  testutil::TempDir dir_{"curl-echo-"};
  std::string url_;
  pid_t pid_ = -1;
};

// A socket that listens on 127.0.0.1 and never accepts: the kernel
// completes connections, so a request goes out and no answer comes back.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  // "http://127.0.0.1:PORT"; empty when the socket could not be made.
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

}  // namespace curl::test
