/*
 * Runs libcurl's global initialisation once, however many threads ask for it.
 */
#include "lib/curl/global.h"

#include <curl/curl.h>

#include <mutex>

namespace curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace curl
