// Calls one UploadService method of the daemon over gRPC-Web (Connect for
// Node, binary form, HTTP/1.1) and prints the outcome as one JSON line:
//   {"ok":true,"response":{...proto3 JSON...}}  or  {"ok":false,"code":"NotFound","message":"..."}
//
//   node call.mjs --url http://127.0.0.1:PORT --descriptors upload.binpb \
//     --method listUploads [--request '{"file":"files//data/x.bin"}']
//
// Message types come from the descriptor set, read at run time.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { createFileRegistry, fromBinary, fromJson, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

const { values: args } = parseArgs({
  options: {
    url: { type: "string" },
    descriptors: { type: "string" },
    method: { type: "string" },
    request: { type: "string", default: "{}" },
  },
});

const registry = createFileRegistry(
  fromBinary(FileDescriptorSetSchema, readFileSync(args.descriptors)),
);
const service = registry.getService("veltora.wukd.v1alpha1.services.UploadService");
const method = service.method[args.method];
const client = createClient(
  service,
  createGrpcWebTransport({ baseUrl: args.url, httpVersion: "1.1" }),
);
let out;
try {
  const res = await client[method.localName](fromJson(method.input, JSON.parse(args.request)));
  out = { ok: true, response: toJson(method.output, res) };
} catch (e) {
  const err = ConnectError.from(e);
  out = { ok: false, code: Code[err.code], message: err.rawMessage };
}
process.stdout.write(JSON.stringify(out) + "\n");
