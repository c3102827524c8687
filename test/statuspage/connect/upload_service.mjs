// A stand-in for the daemon's UploadService, so that the status page's own
// gRPC-Web client is tested against an independent server (Connect for Node).
// It serves the daemon's page at GET / (the bytes and headers the daemon
// answered, captured by the test) and answers ListUploads and CancelUpload
// over gRPC-Web from a JSON file read again for every call:
//
//   {"uploads": [{"path": "/x", "uploadState": "TRANSMITTING", ...}, ...],  // proto3 JSON
//    "storeWarning": "...",                                                 // optional
//    "listError": {"code": "Unavailable", "message": "..."},                // optional
//    "cancelError": {"code": "NotFound", "message": "..."},                 // optional
//    "watch": {"events": [{"upload": {...}}, {"upload": {...}, "removed": true}]}}
//
// WatchUploads answers Unimplemented (as an older daemon does) unless
// "watch" is set; then it sends the uploads, a `synced` message and, as the
// file grows, each event of "watch.events" once, until the client goes.
//
//   node upload_service.mjs --descriptors upload.binpb --page page.html \
//     --headers headers.json --config answers.json --record calls.jsonl --port-file port
//
// Listens on 127.0.0.1 (a free port, written to --port-file). Every call is
// recorded as one JSON line: the method, the request in proto3 JSON and the
// request's content-type, x-grpc-web and origin headers.
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { parseArgs } from "node:util";
import { createFileRegistry, fromBinary, fromJson, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const { values: args } = parseArgs({
  options: {
    descriptors: { type: "string" },
    page: { type: "string" },
    headers: { type: "string" },
    config: { type: "string" },
    record: { type: "string" },
    "port-file": { type: "string" },
  },
});

const registry = createFileRegistry(
  fromBinary(FileDescriptorSetSchema, readFileSync(args.descriptors)),
);
const service = registry.getService("veltora.wukd.v1alpha1.services.UploadService");
const page = readFileSync(args.page);
const pageHeaders = JSON.parse(readFileSync(args.headers, "utf8"));

function answers() {
  return JSON.parse(readFileSync(args.config, "utf8"));
}

function record(method, request, ctx) {
  const h = ctx.requestHeader;
  const line = {
    method,
    request,
    contentType: h.get("content-type"),
    xGrpcWeb: h.get("x-grpc-web"),
    origin: h.get("origin"),
  };
  appendFileSync(args.record, JSON.stringify(line) + "\n");
}

function fail(error) {
  if (error) throw new ConnectError(error.message, Code[error.code]);
}

const methods = service.method;
const routes = (router) =>
  router.service(service, {
    listUploads(req, ctx) {
      record("ListUploads", toJson(methods.listUploads.input, req), ctx);
      const a = answers();
      fail(a.listError);
      // Pages as the daemon makes them: page_size uploads (100 when 0) from
      // the token on; the token here is the offset.
      const all = a.uploads || [];
      const from = req.pageToken ? Number(req.pageToken) : 0;
      const size = req.pageSize > 0 ? req.pageSize : 100;
      const next = from + size < all.length ? String(from + size) : "";
      return fromJson(methods.listUploads.output, {
        uploads: all.slice(from, from + size),
        nextPageToken: next,
        storeWarning: a.storeWarning || "",
      });
    },
    async *watchUploads(req, ctx) {
      record("WatchUploads", toJson(methods.watchUploads.input, req), ctx);
      const out = methods.watchUploads.output;
      const first = answers();
      if (!first.watch) throw new ConnectError("not served", Code.Unimplemented);
      for (const upload of first.uploads || []) yield fromJson(out, { upload });
      yield fromJson(out, { synced: true });
      let sent = 0;
      while (!ctx.signal.aborted) {
        const events = (answers().watch || {}).events || [];
        while (sent < events.length) yield fromJson(out, events[sent++]);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    cancelUpload(req, ctx) {
      record("CancelUpload", toJson(methods.cancelUpload.input, req), ctx);
      fail(answers().cancelError);
      return fromJson(methods.cancelUpload.output, {});
    },
  });

const handler = connectNodeAdapter({
  routes,
  grpcWeb: true,
  grpc: false,
  connect: false,
  fallback(req, res) {
    if (req.method === "GET" && req.url.split("?")[0] === "/") {
      res.writeHead(200, pageHeaders);
      res.end(page);
      return;
    }
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not found\n");
  },
});

const server = createServer(handler);
server.listen(0, "127.0.0.1", () => {
  writeFileSync(args["port-file"], String(server.address().port));
});
