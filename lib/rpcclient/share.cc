#include "lib/rpcclient/share.h"

#include <array>
#include <mutex>

namespace rpcclient {
namespace {

// One lock per kind of shared data; libcurl asks for them by curl_lock_data.
std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { locks[data].unlock(); }

CURLSH* makeShare() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

}  // namespace

CURLSH* SharedHandle() {
  // Never cleaned up: calls may still run while the process ends.
  static CURLSH* share = makeShare();
  return share;
}

}  // namespace rpcclient
