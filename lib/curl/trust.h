// The certificate authorities every TLS client of lib/curl trusts, and the
// one store of them that the TLS contexts of a process share.
//
// Where CAs come from (the one rule):
//   - bundle: the PEM file named by SSL_CERT_FILE when it is set and not
//     empty, else libcurl's built-in bundle (Debian:
//     /etc/ssl/certs/ca-certificates.crt);
//   - directories: the hashed directories named by SSL_CERT_DIR (a
//     colon-separated list) when it is set and not empty, else libcurl's
//     built-in directory (Debian: /etc/ssl/certs).
// A variable replaces the system's source of its kind and never adds to it,
// as OpenSSL reads the two variables for its default paths: a private
// bundle in SSL_CERT_FILE trusts what it holds and what the system
// directory holds, nothing of the system bundle.
//
// libcurl would parse its whole bundle for every TLS connection it opens,
// which costs more CPU than a small upload itself. Here the sources are
// loaded into one OpenSSL store, handed by reference to each new TLS context
// while libcurl loads nothing of its own. Verification stays libcurl's: peer
// certificate and host name are checked; partial chains ending at a trusted
// certificate are accepted as libcurl's own store accepts them.
//
// A source that fails to load (missing, unreadable, no certificate in it, a
// directory that cannot be opened) is reported once with its path and the
// reason, as a warning in the process log, and loaded again at the next TLS
// connection; a store is kept for reuse only once every source loaded, so
// an empty store is never cached. A source reported once is reported again
// only when its reason changes or after it has loaded in between.
//
//   curl::TrustSources sources = curl::TrustSources::FromEnvironment();
//   curl::ApplyTrust(easy, sources);  // sources must outlive the transfer
//
// Thread-safety: any thread.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace curl {

struct TrustSources {
  std::vector<std::string> files;  // PEM bundles
  std::vector<std::string> dirs;   // hashed certificate directories

  // The rule above, with the variables as they are now.
  static TrustSources FromEnvironment();

  bool operator==(const TrustSources&) const = default;
};

struct StoreDeleter {
  void operator()(X509_STORE* store) const;
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// A reference to the store of `sources`: the kept one, or a fresh load when
// none is kept (the load reports its failures and is kept when it had none).
StorePtr TrustedStore(const TrustSources& sources);

// Has the TLS contexts of `easy` verify peers against TrustedStore(sources),
// taken when each TLS connection is set up, and keeps libcurl from loading a
// CA bundle or directory itself.
void ApplyTrust(CURL* easy, const TrustSources& sources);

}  // namespace curl
