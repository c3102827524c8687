// Calls one method of the daemon's API over gRPC-Web with Connect for Node and
// prints the outcome as one JSON line:
//   {"ok":true,"response":{...}}  or  {"ok":false,"code":"unimplemented","message":"..."}
//
//   node client.mjs --url http://127.0.0.1:PORT --descriptors services.binpb \
//     --service veltora.wukd.v1alpha1.services.VersionService --method getVersion \
//     [--http 1.1|2] [--binary|--text] [--timeout-ms N] [--request JSON]
//
// --request gives the request message in protobuf's JSON mapping (default: an
// empty message).
//
// A server-streaming method prints one line per message as it arrives,
//   {"ms":12,"message":{...}}
// then the outcome line as above (without "response"). --slow-ms N waits N ms
// before taking each next message; --abort-after-ms N closes the call after
// N ms (the outcome then reads "canceled").
//
// Message types come from a protobuf descriptor set read at run time, so no
// generated code is needed. --text sends the base64 form by hand (Connect
// speaks the binary form only) over HTTP/1.1 with fetch.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { createClient, ConnectError, Code } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { createFileRegistry, fromBinary, fromJson, toBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const { values: args } = parseArgs({
  options: {
    url: { type: "string" },
    descriptors: { type: "string" },
    service: { type: "string" },
    method: { type: "string" },
    http: { type: "string", default: "1.1" },
    text: { type: "boolean", default: false },
    "timeout-ms": { type: "string" },
    request: { type: "string", default: "{}" },
    "slow-ms": { type: "string", default: "0" },
    "abort-after-ms": { type: "string" },
  },
});

const registry = createFileRegistry(
  fromBinary(FileDescriptorSetSchema, readFileSync(args.descriptors)),
);
const service = registry.getService(args.service);
if (!service) throw new Error(`unknown service ${args.service}`);
const method = service.method[args.method];
if (!method) throw new Error(`unknown method ${args.method}`);

const request = fromJson(method.input, JSON.parse(args.request));

function print(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

async function viaConnect() {
  const transport = createGrpcWebTransport({ baseUrl: args.url, httpVersion: args.http });
  const client = createClient(service, transport);
  const options = args["timeout-ms"] ? { timeoutMs: Number(args["timeout-ms"]) } : {};
  try {
    const res = await client[method.localName](request, options);
    print({ ok: true, response: toJson(method.output, res) });
  } catch (e) {
    const err = ConnectError.from(e);
    print({ ok: false, code: Code[err.code], message: err.rawMessage });
  }
}

// The text form: request frame and answer in base64, trailers in the last
// frame, read by hand.
async function viaText() {
  const payload = toBinary(method.input, request);
  const frame = Buffer.alloc(5 + payload.length);
  frame.writeUInt32BE(payload.length, 1);
  Buffer.from(payload).copy(frame, 5);
  const res = await fetch(`${args.url}/${service.typeName}/${method.name}`, {
    method: "POST",
    headers: { "content-type": "application/grpc-web-text+proto", "x-grpc-web": "1" },
    body: frame.toString("base64"),
  });
  const text = await res.text();
  // Each frame is its own padded chunk: decode chunk by chunk.
  const bytes = Buffer.concat((text.match(/[^=]+=*/g) || []).map((c) => Buffer.from(c, "base64")));
  const out = { contentType: res.headers.get("content-type"), frames: [] };
  for (let at = 0; at + 5 <= bytes.length; ) {
    const flags = bytes[at];
    const len = bytes.readUInt32BE(at + 1);
    const body = bytes.subarray(at + 5, at + 5 + len);
    out.frames.push(
      flags & 0x80
        ? { trailer: body.toString("utf8") }
        : { response: toJson(method.output, fromBinary(method.output, body)) },
    );
    at += 5 + len;
  }
  print({ ok: true, ...out });
}

async function viaConnectStream() {
  const transport = createGrpcWebTransport({ baseUrl: args.url, httpVersion: args.http });
  const client = createClient(service, transport);
  const abort = new AbortController();
  const options = { signal: abort.signal };
  if (args["timeout-ms"]) options.timeoutMs = Number(args["timeout-ms"]);
  if (args["abort-after-ms"]) setTimeout(() => abort.abort(), Number(args["abort-after-ms"]));
  const slow = Number(args["slow-ms"]);
  const start = Date.now();
  try {
    for await (const res of client[method.localName](request, options)) {
      print({ ms: Date.now() - start, message: toJson(method.output, res) });
      if (slow > 0) await new Promise((r) => setTimeout(r, slow));
    }
    print({ ok: true, ms: Date.now() - start });
  } catch (e) {
    const err = ConnectError.from(e);
    print({ ok: false, code: Code[err.code], message: err.rawMessage, ms: Date.now() - start });
  }
  process.exit(0);
}

await (args.text
  ? viaText()
  : method.methodKind === "server_streaming"
    ? viaConnectStream()
    : viaConnect());
