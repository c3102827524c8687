// The process's shared connection pools: one libcurl share handle
// (connections, TLS sessions, DNS answers) per set of trusted CA sources,
// used by every transfer that trusts the same CAs (the S3 clients of
// different uploads, the platform calls), whose credentials differ but
// whose peers usually do not. Requests carry their own authorisation, so a
// pooled connection holds nothing of the client that opened it; a separate
// pool per trust keeps a connection verified against one set of CAs from
// serving a transfer that trusts another.
//
// Thread-safety: any thread; the share's locks make it safe for easy
// handles on several threads. Pools live until the process exits.
#pragma once

#include <curl/curl.h>

#include "lib/curl/trust.h"

namespace curl {

struct Pool {
  CURLSH* share = nullptr;
  // The pool's own copy of the sources, for ApplyTrust: it lives as long as
  // the process.
  const TrustSources* sources = nullptr;
};

// The pool of `sources`, made on first use.
Pool PoolFor(const TrustSources& sources);

}  // namespace curl
