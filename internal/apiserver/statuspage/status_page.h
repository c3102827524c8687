// The daemon's status page: one HTML document, its style and script inline,
// built into the binary from the files beside this header (index.html,
// page.css, page.js). It is served for GET and HEAD of "/" (a query string
// allowed) over HTTP/1.x; every other request, and every HTTP/2 request, goes
// to `next` unchanged, which answers what is not gRPC with 400.
//
//   http::Handler h = wukd::apiserver::WithStatusPage(rpcweb::NewDispatcher(web, grpc));
//
// The page lists the uploads through UploadService (ListUploads, CancelUpload)
// over gRPC-Web from its own origin, so it works only where the server
// front's local-only rules let the browser in. Its headers keep it to itself:
// a Content-Security-Policy allowing only its own inline style and script (by
// hash) and requests to its own origin, no framing, no caching, no sniffing,
// no referrer.
//
// The document and its headers are assembled once, when the handler is made;
// the handler is immutable and may be called from any number of threads.
#pragma once

#include "lib/http/handler.h"

namespace wukd::apiserver {

http::Handler WithStatusPage(http::Handler next);

}  // namespace wukd::apiserver
