// The process-wide libcurl state of the RPC client: global initialisation
// (once) and one share handle that pools connections, the DNS cache and TLS
// sessions for every call of the process. The share handle's locks make it
// safe for easy handles on any thread. Lives until the process ends.
#pragma once

#include <curl/curl.h>

namespace rpcclient {

// Initialises libcurl on first use and returns the shared handle.
CURLSH* SharedHandle();

}  // namespace rpcclient
