#include "lib/rpcclient/share.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace rpcclient {
namespace {

// One lock per kind of shared data; libcurl asks for them by curl_lock_data.
// Every share handle uses the same locks.
std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { locks[data].unlock(); }

CURLSH* makeShare() {
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

}  // namespace

CURLSH* SharedHandle(const tls::Trust& trust) {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialized;
  // Never cleaned up: calls may still run while the process ends.
  static std::mutex mu;
  static auto* shares = new std::vector<std::pair<const tls::Trust*, CURLSH*>>;
  std::lock_guard lock(mu);
  for (const auto& [t, share] : *shares) {
    if (t == &trust) return share;
  }
  shares->emplace_back(&trust, makeShare());
  return shares->back().second;
}

}  // namespace rpcclient
