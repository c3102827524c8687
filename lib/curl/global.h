// The process's one libcurl initialisation. Everything in lib/curl calls
// GlobalInit before it touches libcurl, so callers never need to; libcurl
// (and the OpenSSL it initialises) is never torn down, since handles may be
// freed by static destructors in any order at exit.
//
// Thread-safety: any thread; the first call initialises, the others wait for
// it.
#pragma once

namespace curl {

// curl_global_init(CURL_GLOBAL_DEFAULT), once per process.
void GlobalInit();

}  // namespace curl
