#include "lib/tls/trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace tls {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// libcurl's compiled-in CA bundle and directory (either may be empty).
struct CurlDefaults {
  std::string file;
  std::string dir;
};

const CurlDefaults& Defaults() {
  static const CurlDefaults defaults = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CurlDefaults d;
    if (CURL* easy = curl_easy_init()) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file) d.file = file;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) d.dir = dir;
      curl_easy_cleanup(easy);
    }
    return d;
  }();
  return defaults;
}

void AddIfSet(std::vector<std::string>& to, std::string value) {
  if (!value.empty()) to.push_back(std::move(value));
}

}  // namespace

TrustSources TrustSources::SystemAndEnvironment() {
  TrustSources s;
  AddIfSet(s.files, Defaults().file);
  AddIfSet(s.dirs, Defaults().dir);
  AddIfSet(s.files, Env("SSL_CERT_FILE"));
  AddIfSet(s.dirs, Env("SSL_CERT_DIR"));
  return s;
}

TrustSources TrustSources::EnvironmentOrSystem() {
  TrustSources s;
  std::string file = Env("SSL_CERT_FILE");
  std::string dir = Env("SSL_CERT_DIR");
  AddIfSet(s.files, file.empty() ? Defaults().file : file);
  AddIfSet(s.dirs, dir.empty() ? Defaults().dir : dir);
  return s;
}

Trust::Trust(const TrustSources& sources) : store_(X509_STORE_new()) {
  for (const std::string& f : sources.files) X509_STORE_load_file(store_, f.c_str());
  // A directory entry may list several, colon-separated, as OpenSSL reads
  // SSL_CERT_DIR; the directory lookup splits them itself.
  for (const std::string& d : sources.dirs) X509_STORE_load_path(store_, d.c_str());
  // What libcurl sets on the stores it fills.
  X509_STORE_set_flags(store_, X509_V_FLAG_PARTIAL_CHAIN);
}

Trust::~Trust() { X509_STORE_free(store_); }

const Trust& Trust::For(const TrustSources& sources) {
  struct Entry {
    TrustSources sources;
    std::unique_ptr<Trust> trust;
  };
  // Freed when the process exits, after every transfer has ended; a TLS
  // context still holding a store keeps it (the store is reference counted).
  static std::mutex mu;
  static std::vector<Entry> made;
  std::lock_guard lock(mu);
  for (const Entry& e : made) {
    if (e.sources == sources) return *e.trust;
  }
  made.push_back({sources, std::unique_ptr<Trust>(new Trust(sources))});
  return *made.back().trust;
}

CURLcode Trust::SetStore(CURL*, void* ssl_ctx, void* self) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<Trust*>(self)->store_);
  return CURLE_OK;
}

void Trust::Apply(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Trust::SetStore);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<Trust*>(this));
}

}  // namespace tls
