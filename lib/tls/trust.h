// The certificate authorities a TLS client of this process trusts, read once
// and shared by every TLS context libcurl makes with them.
//
// libcurl fills a fresh certificate store for every TLS connection it opens:
// it parses its whole CA bundle each time, which costs more CPU than a small
// upload itself. A Trust is one store, filled once from its files and
// directories and handed by reference to each new TLS context, while
// libcurl is told to load nothing of its own. Verification stays as libcurl
// does it: peer certificate and host name are checked, partial chains ending
// at a trusted certificate are accepted as libcurl's own store accepts them.
//
//   const tls::Trust& trust = tls::Trust::For(tls::TrustSources::Environment());
//   trust.Apply(easy);  // before the transfer starts
//
// A file or directory that cannot be read adds nothing: peers it would have
// vouched for fail verification.
//
// Thread-safety: For and Apply may be called from any thread; a Trust lives
// until the process exits.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <string>
#include <vector>

namespace tls {

// Where the CA certificates come from: PEM bundles and hashed certificate
// directories.
struct TrustSources {
  std::vector<std::string> files;
  std::vector<std::string> dirs;

  // libcurl's built-in bundle and directory, and, besides them, the bundle
  // named by SSL_CERT_FILE and the directories of SSL_CERT_DIR (a
  // colon-separated list) when set.
  static TrustSources SystemAndEnvironment();
  // SSL_CERT_FILE instead of libcurl's bundle and SSL_CERT_DIR instead of its
  // directory when they are set (as libcurl's CAINFO and CAPATH options do).
  static TrustSources EnvironmentOrSystem();

  bool operator==(const TrustSources&) const = default;
};

class Trust {
 public:
  // The trust of these sources, made and filled on first use.
  static const Trust& For(const TrustSources& sources);

  // Has the TLS contexts of `easy` verify peers against this store and keeps
  // libcurl from loading a CA bundle or directory itself.
  void Apply(CURL* easy) const;

  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

 private:
  explicit Trust(const TrustSources& sources);
  static CURLcode SetStore(CURL*, void* ssl_ctx, void* self);

  X509_STORE* store_;  // filled once, never changed
};

}  // namespace tls
