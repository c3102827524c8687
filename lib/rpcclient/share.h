// The process-wide libcurl state of the RPC client: global initialisation
// (once) and, for each set of trusted CAs, one share handle that pools
// connections, the DNS cache and TLS sessions for every call of the process
// made with that trust (a connection verified against one set of CAs never
// serves a call that trusts another). The share handle's locks make it safe
// for easy handles on any thread. Lives until the process ends.
#pragma once

#include <curl/curl.h>

#include "lib/tls/trust.h"

namespace rpcclient {

// Initialises libcurl on first use and returns the handle shared by the
// calls that trust `trust`.
CURLSH* SharedHandle(const tls::Trust& trust);

}  // namespace rpcclient
