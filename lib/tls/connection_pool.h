// One libcurl share handle per trust: connections, TLS sessions and DNS
// answers are reused by every client of the process that trusts the same
// CAs (S3 clients of different uploads, platform calls), whose credentials
// differ but whose peers usually do not. Requests carry their own
// authorisation, so a pooled connection holds nothing of the client that
// opened it; a separate pool per trust keeps a connection verified against
// one set of CAs from serving a client that trusts another.
//
//   curl_easy_setopt(easy, CURLOPT_SHARE, tls::SharedConnections(trust));
//
// Thread-safety: any thread; the share's locks make it safe for easy handles
// on several threads. The pools are freed when the process exits, after
// main has returned and every transfer has ended.
#pragma once

#include <curl/curl.h>

#include "lib/tls/trust.h"

namespace tls {

// Initialises libcurl on first use and returns the pool of `trust`.
CURLSH* SharedConnections(const Trust& trust);

}  // namespace tls
