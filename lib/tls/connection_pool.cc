/*
 * Hands out one libcurl share handle per Trust object, made on first request and kept in a
 * process-wide list. libcurl calls Lock and Unlock around its use of the shared data.
 */
#include "lib/tls/connection_pool.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace tls {
namespace {

struct Pool {
  const Trust* trust = nullptr;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so DNS lookups do not wait for
  // connection handling.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Pool*>(userp)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Pool*>(userp)->locks[data].unlock();
  }
};

class Pools {
 public:
  // Made after libcurl's (and so OpenSSL's) initialisation and after the
  // trusts it refers to, so it is torn down before them at exit.
  Pools() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  // The pools outlive this body, so the lock callbacks still find their mutexes during cleanup.
  ~Pools() {
    for (auto& p : pools_) curl_share_cleanup(p->share);
  }

  CURLSH* For(const Trust& trust) {
    std::lock_guard lock(mu_);
    for (auto& p : pools_) {
      // Compared by address: two Trust objects with equal sources would get separate pools.
      if (p->trust == &trust) return p->share;
    }
    // Allocated on its own because libcurl keeps the pointer as user data; growing the vector must
    // not move the Pool.
    auto p = std::make_unique<Pool>();
    p->trust = &trust;
    p->share = curl_share_init();
    curl_share_setopt(p->share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(p->share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(p->share, CURLSHOPT_USERDATA, p.get());
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    pools_.push_back(std::move(p));
    return pools_.back()->share;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Pool>> pools_;
};

}  // namespace

CURLSH* SharedConnections(const Trust& trust) {
  static Pools pools;
  return pools.For(trust);
}

}  // namespace tls
