#include "lib/curl/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "lib/base/os_error.h"
#include "lib/curl/global.h"
#include "lib/log/log.h"

namespace curl {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// libcurl's compiled-in CA bundle and directory (either may be empty).
struct BuiltIn {
  std::string file;
  std::string dir;
};

const BuiltIn& builtIn() {
  static const BuiltIn defaults = [] {
    GlobalInit();
    BuiltIn d;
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

// The reason of OpenSSL's last error, and an empty error queue (libcurl
// reads the queue of the thread for its own error texts).
std::string takeOpenSSLReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r ? std::string(r) : std::string("unknown error");
}

// Loads one bundle; the reason when it adds nothing.
std::string loadFile(X509_STORE* store, const std::string& path) {
  // Opened first for the system's reason (no such file, permission denied).
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    std::fclose(f);
  } else {
    return base::PathErrorText("open", path, errno);
  }
  if (X509_STORE_load_file(store, path.c_str()) != 1) {
    return "read " + path + ": " + takeOpenSSLReason();
  }
  return "";
}

// Adds the directories of a colon-separated list: each directory with the
// reason it could not be added, empty for those added.
std::vector<std::pair<std::string, std::string>> loadDirs(X509_STORE* store,
                                                          const std::string& list) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = list;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      if (DIR* d = opendir(dir.c_str())) {
        closedir(d);
        bool added = X509_STORE_load_path(store, dir.c_str()) == 1;
        out.emplace_back(dir, added ? "" : "add " + dir + ": " + takeOpenSSLReason());
      } else {
        out.emplace_back(dir, base::PathErrorText("open", dir, errno));
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

class Stores {
 public:
  StorePtr For(const TrustSources& sources) {
    std::lock_guard lock(mu_);
    for (const auto& [s, store] : kept_) {
      if (s == sources) return ref(store.get());
    }
    StorePtr store(X509_STORE_new());
    bool complete = true;
    for (const std::string& f : sources.files) {
      std::string reason = loadFile(store.get(), f);
      complete = note(f, reason) && complete;
    }
    for (const std::string& list : sources.dirs) {
      for (const auto& [dir, reason] : loadDirs(store.get(), list)) {
        complete = note(dir, reason) && complete;
      }
    }
    if (sources.files.empty() && sources.dirs.empty()) complete = false;
    // What libcurl sets on the stores it fills.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (!complete) return store;
    kept_.emplace_back(sources, ref(store.get()));
    return store;
  }

 private:
  static StorePtr ref(X509_STORE* s) {
    X509_STORE_up_ref(s);
    return StorePtr(s);
  }

  // Reports a failed source unless it was reported with the same reason
  // since it last loaded; true when it loaded.
  bool note(const std::string& path, const std::string& reason) {
    if (reason.empty()) {
      reported_.erase(path);
      return true;
    }
    auto [it, fresh] = reported_.try_emplace(path, reason);
    if (fresh || it->second != reason) {
      it->second = reason;
      logging::WithField("path", path)
          .Warnf("Cannot load trusted CA certificates: %s; trying again at the next TLS connection",
                 reason);
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::pair<TrustSources, StorePtr>> kept_;  // guarded by mu_
  std::map<std::string, std::string> reported_;          // guarded by mu_: path -> reason
};

Stores& stores() {
  // Never destroyed: TLS contexts of transfers still running at exit may
  // hold the stores (they are reference counted, so nothing is freed early).
  static Stores* s = new Stores;
  return *s;
}

CURLcode setStore(CURL*, void* ssl_ctx, void* sources) {
  StorePtr store = TrustedStore(*static_cast<const TrustSources*>(sources));
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store.get());
  return CURLE_OK;
}

}  // namespace

void StoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

TrustSources TrustSources::FromEnvironment() {
  TrustSources s;
  std::string file = env("SSL_CERT_FILE");
  std::string dir = env("SSL_CERT_DIR");
  if (file.empty()) file = builtIn().file;
  if (dir.empty()) dir = builtIn().dir;
  if (!file.empty()) s.files.push_back(std::move(file));
  if (!dir.empty()) s.dirs.push_back(std::move(dir));
  return s;
}

StorePtr TrustedStore(const TrustSources& sources) { return stores().For(sources); }

void ApplyTrust(CURL* easy, const TrustSources& sources) {
  GlobalInit();
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &setStore);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustSources*>(&sources));
}

}  // namespace curl
