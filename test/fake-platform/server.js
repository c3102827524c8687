// Fake data platform for development and tests: serves the two platform
// methods the daemon calls (WarehouseService/GetWarehouse and
// SecurityTokenService/GenerateSecurityToken) over gRPC-Web with Connect for
// Node, and records every request it receives. Not a platform: it answers
// from a JSON configuration and keeps no state.
//
//   node server.js [--config FILE] [--record FILE] [--port-file FILE]
//                  [--port N] [--tls-cert FILE --tls-key FILE] [--workers N]
//
// With a certificate it serves HTTPS and offers HTTP/2 and HTTP/1.1 by ALPN.
//
// --workers N (default 1) serves from N processes sharing the port
// (node:cluster), for benchmarks: one Node thread answers about 1,500 calls
// a second on a fast machine, far fewer than a platform service, and would
// be the measured limit of a benchmark that makes many calls. The first
// process only starts, announces and stops the others; the record file gets
// every worker's lines.
//
// Listens on 127.0.0.1 (port 0 unless --port), prints
// "fake platform listening on http(s)://127.0.0.1:PORT" on stdout and writes
// the port to --port-file when given.
//
// The configuration file (or FAKE_PLATFORM_CONFIG holding the same JSON) is
// read again for every request, so a test can switch answers between calls:
//
//   {
//     "securityToken": {"accessKeyId": "...", "accessKeySecret": "...", "sessionToken": "..."},
//     "warehouse": {"name": "...", "storage": {"endpoint": "host:port", "region": "r"}},
//     "mode": "ok",                      // default for both methods
//     "modes": {"GetWarehouse": "ok", "GenerateSecurityToken": "http401"},
//     "message": "text for the error modes"
//   }
//
// "warehouse.storage": null leaves storage out of the answer.
//
// Modes: "ok" (Connect answers), "gzip" (Connect answers, message compressed
// with gzip), "denied" (Connect answers status 7 with "message", which it
// percent-encodes), "unauthenticated" (Connect answers status 16), and the raw
// modes answered by hand: "http401" (HTTP 401 Unauthorized), "http503",
// "two-messages" (two data frames, then status 0), "garbage" (bytes that are
// no frames), "no-status" (one data frame, no status anywhere), "headers-only"
// (status 5 and "message" in the response headers, no body), "details"
// (status 2 with a Grpc-Status-Details-Bin holding code 5 and "message",
// unpadded base64), "bad-encoding" (Grpc-Encoding: br), "truncated" (a frame
// prefix announcing more bytes than follow), "hang" (reads the request and
// never answers).
//
// For the gRPC-Web client's streaming tests it also serves
// fakeplatform.v1.StreamService/WatchUploads (stream.proto), configured by
//
//   "stream": {"count": 3, "intervalMs": 0, "end": "ok"}
//
// It sends `count` messages `intervalMs` apart, message i holding an upload
// whose path is the request's first file (or "/data/file") followed by "-i"
// and whose bytes_sent is i, then ends as "end" says: "ok" (status 0),
// "denied" (status 7 with "message"), "hang" (keeps the stream open until the
// client goes away), and, answered by hand, "no-status" (the body ends after
// the messages) and "cut" (the body ends within a frame).
//
// The record file gets one JSON line per request: method, url, httpVersion,
// rawHeaders (names as sent, in order) and body (hex of the raw body bytes).

import cluster from "node:cluster";
import { createServer as createHttpServer } from "node:http";
import { createSecureServer } from "node:http2";
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { gzipSync } from "node:zlib";

import { create, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError, createConnectRouter } from "@connectrpc/connect";
import {
  compressionGzip,
  universalRequestFromNodeRequest,
  universalResponseToNodeResponse,
} from "@connectrpc/connect-node";

import { WarehouseService } from "./gen/veltora/dataplatform/v1alpha1/services/warehouse_pb.js";
import { WarehouseSchema } from "./gen/veltora/dataplatform/v1alpha1/resources/warehouse_pb.js";
import {
  GenerateSecurityTokenResponseSchema,
  SecurityTokenService,
} from "./gen/veltora/datastorage/v1alpha1/services/security_token_pb.js";
import { WatchUploadsResponseSchema } from "./gen/veltora/wukd/v1alpha1/services/upload_pb.js";
import { StreamService } from "./gen/test/fake-platform/stream_pb.js";

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith("--")) throw new Error(`unexpected argument ${a}`);
    args[a.slice(2)] = argv[++i];
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));

function loadConfig() {
  if (args.config) return JSON.parse(readFileSync(args.config, "utf8"));
  if (process.env.FAKE_PLATFORM_CONFIG) return JSON.parse(process.env.FAKE_PLATFORM_CONFIG);
  return {};
}

function modeFor(config, method) {
  return (config.modes && config.modes[method]) || config.mode || "ok";
}

function record(req, body) {
  if (!args.record) return;
  const line = JSON.stringify({
    method: req.method,
    url: req.url,
    httpVersion: req.httpVersion,
    rawHeaders: req.rawHeaders,
    body: body.toString("hex"),
  });
  appendFileSync(args.record, line + "\n");
}

function warehouseAnswer(config, name) {
  const w = config.warehouse || {};
  const msg = { name: w.name ?? name, displayName: w.displayName ?? "fake warehouse" };
  if (w.storage !== null) {
    const s = w.storage || { endpoint: "127.0.0.1:9000", region: "us-east-1" };
    msg.storage = { endpoint: s.endpoint ?? "", region: s.region ?? "" };
  }
  return create(WarehouseSchema, msg);
}

function securityTokenAnswer(config) {
  const t = config.securityToken || {};
  return create(GenerateSecurityTokenResponseSchema, {
    accessKeyId: t.accessKeyId ?? "fake-access-key-id",
    accessKeySecret: t.accessKeySecret ?? "fake-access-key-secret",
    sessionToken: t.sessionToken ?? "fake-session-token",
    expirationTime: { seconds: BigInt(Math.floor(Date.now() / 1000) + 604800), nanos: 0 },
  });
}

// The error modes Connect itself answers; the rest are raw modes.
function connectError(mode, config) {
  if (mode === "denied") return new ConnectError(config.message ?? "denied", Code.PermissionDenied);
  if (mode === "unauthenticated")
    return new ConnectError(config.message ?? "bad token", Code.Unauthenticated);
  return undefined;
}

const router = createConnectRouter({
  grpcWeb: true,
  grpc: false,
  connect: false,
  acceptCompression: [compressionGzip],
  // Each request is compressed only when its mode asks; see handle().
  compressMinBytes: Number.MAX_SAFE_INTEGER,
});
router.service(WarehouseService, {
  getWarehouse(req) {
    const config = loadConfig();
    const err = connectError(modeFor(config, "GetWarehouse"), config);
    if (err) throw err;
    return warehouseAnswer(config, req.name);
  },
});
router.service(SecurityTokenService, {
  generateSecurityToken() {
    const config = loadConfig();
    const err = connectError(modeFor(config, "GenerateSecurityToken"), config);
    if (err) throw err;
    return securityTokenAnswer(config);
  },
});

function streamConfig(config) {
  const s = config.stream || {};
  return { count: s.count ?? 3, intervalMs: s.intervalMs ?? 0, end: s.end ?? "ok" };
}

function watchMessage(req, i) {
  const path = `${req.files?.[0] ?? "/data/file"}-${i}`;
  return create(WatchUploadsResponseSchema, { upload: { path, bytesSent: BigInt(i) } });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

router.service(StreamService, {
  async *watchUploads(req, ctx) {
    const config = loadConfig();
    const s = streamConfig(config);
    for (let i = 0; i < s.count; i++) {
      if (i > 0 && s.intervalMs > 0) await sleep(s.intervalMs);
      yield watchMessage(req, i);
    }
    if (s.end === "denied") throw new ConnectError(config.message ?? "denied", Code.PermissionDenied);
    if (s.end === "hang") {
      await new Promise((resolve) => ctx.signal.addEventListener("abort", resolve, { once: true }));
    }
  },
});

// The same routes once more with gzip for every answer, for the "gzip" mode.
const gzipRouter = createConnectRouter({
  grpcWeb: true,
  grpc: false,
  connect: false,
  acceptCompression: [compressionGzip],
  compressMinBytes: 0,
});
gzipRouter.service(WarehouseService, {
  getWarehouse: (req) => warehouseAnswer(loadConfig(), req.name),
});
gzipRouter.service(SecurityTokenService, {
  generateSecurityToken: () => securityTokenAnswer(loadConfig()),
});

function handlerMap(r) {
  const m = new Map();
  for (const h of r.handlers) m.set(h.requestPath, h);
  return m;
}
const plainHandlers = handlerMap(router);
const gzipHandlers = handlerMap(gzipRouter);

function frame(flag, payload) {
  const head = Buffer.alloc(5);
  head[0] = flag;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

function trailerFrame(fields) {
  const text = Object.entries(fields)
    .map(([k, v]) => `${k}: ${v}\r\n`)
    .join("");
  return frame(0x80, Buffer.from(text, "latin1"));
}

function sampleMessage(config, method) {
  if (method === "GetWarehouse") return Buffer.from(toBinary(WarehouseSchema, warehouseAnswer(config, "")));
  return Buffer.from(toBinary(GenerateSecurityTokenResponseSchema, securityTokenAnswer(config)));
}

const grpcWebHeaders = { "content-type": "application/grpc-web+proto" };

// The stream's raw ends: the messages, then a body that ends without a
// trailer or within a frame. Returns false for the ends Connect answers.
function answerRawStream(config, res) {
  const s = streamConfig(config);
  if (s.end !== "no-status" && s.end !== "cut") return false;
  const frames = [];
  for (let i = 0; i < s.count; i++) {
    const msg = watchMessage({}, i);
    frames.push(frame(0, Buffer.from(toBinary(WatchUploadsResponseSchema, msg))));
  }
  // A frame announcing 3 bytes of which one follows.
  if (s.end === "cut") frames.push(frame(0, Buffer.from("abc")).subarray(0, 6));
  res.writeHead(200, grpcWebHeaders);
  res.end(Buffer.concat(frames));
  return true;
}

// Raw modes: answered by hand on the same server. Returns false when the
// mode is not a raw one.
function answerRaw(mode, config, method, res) {
  const msg = sampleMessage(config, method);
  switch (mode) {
    case "http401":
      res.writeHead(401, "Unauthorized", { "content-type": "text/plain" });
      res.end("unauthorized\n");
      return true;
    case "http503":
      res.writeHead(503, "Service Unavailable", { "content-type": "text/plain" });
      res.end("try later\n");
      return true;
    case "two-messages":
      res.writeHead(200, grpcWebHeaders);
      res.end(Buffer.concat([frame(0, msg), frame(0, msg), trailerFrame({ "grpc-status": "0" })]));
      return true;
    case "garbage":
      res.writeHead(200, grpcWebHeaders);
      res.end(Buffer.from("<html>this is not a frame</html>\n"));
      return true;
    case "no-status":
      res.writeHead(200, grpcWebHeaders);
      res.end(frame(0, msg));
      return true;
    case "headers-only":
      res.writeHead(200, {
        ...grpcWebHeaders,
        "Grpc-Status": "5",
        "Grpc-Message": encodeURIComponent(config.message ?? "not here"),
      });
      res.end();
      return true;
    case "details": {
      const text = Buffer.from(config.message ?? "inner", "utf8");
      // google.rpc.Status{code: 5, message: text}
      const status = Buffer.concat([Buffer.from([0x08, 0x05, 0x12, text.length]), text]);
      const b64 = status.toString("base64").replace(/=+$/, "");
      res.writeHead(200, grpcWebHeaders);
      res.end(
        trailerFrame({ "grpc-status": "2", "grpc-message": "outer", "grpc-status-details-bin": b64 }),
      );
      return true;
    }
    case "bad-encoding":
      res.writeHead(200, { ...grpcWebHeaders, "grpc-encoding": "br" });
      res.end(Buffer.concat([frame(1, msg), trailerFrame({ "grpc-status": "0" })]));
      return true;
    case "truncated": {
      const f = frame(0, msg);
      res.writeHead(200, grpcWebHeaders);
      res.end(f.subarray(0, f.length - 1));
      return true;
    }
    case "hang":
      // Keep the socket open and say nothing.
      return true;
    default:
      return false;
  }
}

function handle(req, res) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    record(req, body);
    const path = (req.url ?? "").split("?", 1)[0];
    const method = path.slice(path.lastIndexOf("/") + 1);
    let config;
    try {
      config = loadConfig();
    } catch (e) {
      res.writeHead(500, { "content-type": "text/plain" });
      res.end(`fake platform: bad configuration: ${e.message}\n`);
      return;
    }
    const mode = modeFor(config, method);
    if (method === "WatchUploads") {
      if (answerRawStream(config, res)) return;
    } else if (plainHandlers.has(path) && answerRaw(mode, config, method, res)) {
      return;
    }
    const uHandler = (mode === "gzip" ? gzipHandlers : plainHandlers).get(path);
    if (!uHandler) {
      res.writeHead(404, "Not Found");
      res.end();
      return;
    }
    const uReq = universalRequestFromNodeRequest(req, res, undefined, undefined);
    // The body was read above for the record; hand Connect the same bytes.
    uReq.body = (async function* () {
      yield new Uint8Array(body);
    })();
    uHandler(uReq)
      .then((uRes) => universalResponseToNodeResponse(uRes, res))
      .catch((e) => {
        console.error("fake platform: handler failed:", e);
        res.destroy();
      });
  });
}

const scheme = args["tls-cert"] ? "https" : "http";
const workers = Number(args.workers ?? 1);

function announce(port) {
  if (args["port-file"]) writeFileSync(args["port-file"], `${port}\n`);
  console.log(`fake platform listening on ${scheme}://127.0.0.1:${port}`);
}

if (workers > 1 && cluster.isPrimary) {
  // Workers share the primary's socket: a port of 0 is chosen once for all.
  for (let i = 0; i < workers; i++) cluster.fork();
  let listening = 0;
  cluster.on("listening", (_, address) => {
    if (++listening === workers) announce(address.port);
  });
  cluster.on("exit", (w, code, signal) => {
    if (!w.exitedAfterDisconnect) console.error(`fake platform: worker ended (${signal ?? code})`);
  });
  for (const sig of ["SIGINT", "SIGTERM"]) {
    process.on(sig, () => {
      for (const w of Object.values(cluster.workers)) w.process.kill();
      process.exit(0);
    });
  }
} else {
  const server =
    args["tls-cert"] && args["tls-key"]
      ? createSecureServer(
          {
            cert: readFileSync(args["tls-cert"]),
            key: readFileSync(args["tls-key"]),
            allowHTTP1: true,
          },
          handle,
        )
      : createHttpServer(handle);

  server.listen(Number(args.port ?? 0), "127.0.0.1", () => {
    if (cluster.isPrimary) announce(server.address().port);
  });

  for (const sig of ["SIGINT", "SIGTERM"]) {
    process.on(sig, () => process.exit(0));
  }
}
