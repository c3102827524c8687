// The HTTP server's caps and call lanes for the daemon's API. Every cap has
// the lib/http default (ServerOptions) except where said:
//
//   open connections            1024, or fewer where the descriptor limit
//                               must also leave 48 + 12 per upload
//                               (settings.maxUploads) for files, the store, the
//                               log and the uploads' own connections (at
//                               least 8); at the cap the longest-idle one is
//                               closed for a newcomer (HTTP/2 with GOAWAY)
//   request body                64 MiB (the gRPC message limit is 4 MiB)
//   bodies held per connection  64 MiB (HTTP/2; a stream past it is refused)
//   inline (GetVersion over HTTP/2: a constant, no file system or store)
//                               run on the connection's I/O thread, in no lane
//   quick lane (every other method but UploadFile and CancelUpload, polls
//               included: ProgressUploadFile stats the file and reads the
//               store)
//                               32 threads, 256 calls queued
//   slow lane (UploadFile: platform round trips, then hashing the file)
//                               half the cores, 2 to 16 threads; 512 queued;
//                               at nice 10, so hashing leaves the cores to the
//                               quick calls first (the upload tasks these
//                               threads start inherit it)
//   cancel lane (CancelUpload: waits for a stopping upload's abort, or asks
//                the platform for a client and aborts at the store)
//                               4 threads, 64 queued; a cancel never waits
//                               behind files being hashed, and cancels that
//                               wait on a slow store never hold up polls
//   watch lane (WatchUploads: a stream holds its thread while it lasts)
//                               64 threads, none queued: a watch beyond
//                               them is refused at once rather than left
//                               waiting for another to end
//
// The lanes hold at most 948 calls, fewer than the 1024 connections allowed,
// so at the connection cap some connection is always idle and a newcomer
// always gets in, whatever the other connections do (under a descriptor limit
// that leaves fewer connections, a newcomer may find them all busy and be
// closed; uploads keep their descriptors either way).
//
// A call beyond its lane's queue gets RESOURCE_EXHAUSTED without reaching its
// handler (trailers-only for gRPC, the trailer frame for gRPC-Web), so
// uploads hashing large files never delay GetVersion or ProgressUploadFile,
// and the threads stay bounded. Refusals at the connection cap and accept
// back-offs are logged at warning level.
//
// Reads the descriptor limit; call from any thread.
#pragma once

#include "internal/config/wukd/settings.h"
#include "lib/http/server.h"

namespace wukd::apiserver {

inline constexpr std::size_t kQuickLane = 0;
inline constexpr std::size_t kSlowLane = 1;
inline constexpr std::size_t kCancelLane = 2;
inline constexpr std::size_t kWatchLane = 3;

http::ServerOptions HTTPServerOptions(const config::DaemonSettingsRecord& settings);

}  // namespace wukd::apiserver
