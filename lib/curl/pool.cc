/*
 * Keeps one libcurl share handle for each distinct set of trust sources, so that transfers with
 * equal sources can reuse connections, DNS entries and TLS sessions, and those with different
 * sources do not mix. PoolFor searches a process-wide list under a mutex and adds a new share when
 * none matches. During transfers libcurl calls the lock functions of Shared.
 */
#include "lib/curl/pool.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/curl/global.h"

namespace curl {
namespace {

struct Shared {
  TrustSources sources;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own constant. Read access locks
  // just as exclusively as write access.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Shared*>(userp)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Shared*>(userp)->locks[data].unlock();
  }
};

class Pools {
 public:
  Pool For(const TrustSources& sources) {
    std::lock_guard lock(mu_);
    for (auto& p : pools_) {
      if (p->sources == sources) return {p->share, &p->sources};
    }
    GlobalInit();
    auto p = std::make_unique<Shared>();
    p->sources = sources;
    p->share = curl_share_init();
    curl_share_setopt(p->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(p->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    // Hands libcurl the address of the Shared object, which the lock functions cast back.
    curl_share_setopt(p->share, CURLSHOPT_USERDATA, p.get());
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(p->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The object stays at its address when the vector grows, since only the unique_ptr moves;
    // libcurl's user data and the pools already handed out rely on that.
    pools_.push_back(std::move(p));
    return {pools_.back()->share, &pools_.back()->sources};
  }

  ~Pools() {
    for (auto& p : pools_) curl_share_cleanup(p->share);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Shared>> pools_;  // guarded by mu_
};

}  // namespace

Pool PoolFor(const TrustSources& sources) {
  // Freed at exit, after main has returned and every transfer has ended.
  static Pools pools;
  return pools.For(sources);
}

}  // namespace curl
