// The status page's script: asks the daemon for its newest uploads
// (ListUploads, a page at a time) and shows each as a row; "Show older
// uploads" adds the next page. Changes come pushed (WatchUploads): a shown
// upload's row follows its messages, anything else asks for the list again.
// A daemon without WatchUploads is asked about once a second instead, as is
// any daemon while no watch is open. A row's button stops the upload or
// discards what a stopped one left (CancelUpload). The calls are
// binary gRPC-Web (application/grpc-web+proto) over fetch to this page's own
// origin. What the daemon sends (paths, failure texts) goes into the page as
// text, never as markup.
"use strict";
(() => {
  const SERVICE = "/veltora.wukd.v1alpha1.services.UploadService/";
  const POLL_MS = 1000;
  // Rows the page shows at first, and how many more each "Show older
  // uploads" adds; the daemon's own page size, well under its largest.
  const PAGE_ROWS = 100;
  const MAX_PAGE_SIZE = 1000;
  const STATE_NAMES = {
    0: "UPLOAD_STATE_UNSPECIFIED", 10: "PENDING", 20: "TRANSMITTING", 30: "FAILED", 40: "ACTIVE",
  };
  const CODE_NAMES = [
    "OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated",
  ];
  const utf8Decoder = new TextDecoder();
  const utf8Encoder = new TextEncoder();

  // ---- Protocol buffers, as far as these messages need them.

  // A message shape maps field numbers to [name, kind]. A kind is "string",
  // "bool", "int32", "int64", "double", another shape (a message field), or a
  // one-element array holding a shape (a repeated message field).
  const TIMESTAMP = {1: ["seconds", "int64"], 2: ["nanos", "int32"]};
  const UPLOAD = {
    1: ["path", "string"],
    2: ["state", "int32"],
    3: ["percentage", "double"],
    4: ["bytesSent", "int64"],
    5: ["bytesTotal", "int64"],
    6: ["rate", "double"],
    7: ["startTime", TIMESTAMP],
    8: ["endTime", TIMESTAMP],
    9: ["uploadId", "string"],
    10: ["partsRecorded", "int32"],
    11: ["partsTotal", "int32"],
    12: ["resumable", "bool"],
    13: ["error", "string"],
    14: ["running", "bool"],
    15: ["recordName", "string"],
    16: ["storageUri", "string"],
    17: ["filename", "string"],
    18: ["partSize", "int64"],
    19: ["warning", "string"],
  };
  const WATCH_UPLOADS_RESPONSE = {
    1: ["upload", UPLOAD],
    2: ["removed", "bool"],
    3: ["synced", "bool"],
    4: ["storeWarning", "string"],
  };
  const LIST_UPLOADS_RESPONSE = {
    1: ["uploads", [UPLOAD]],
    2: ["nextPageToken", "string"],
    3: ["storeWarning", "string"],
  };
  const SCALAR_WIRE_TYPES = {string: 2, bool: 0, int32: 0, int64: 0, double: 1};

  class Reader {
    constructor(bytes) {
      this.bytes = bytes;
      this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      this.at = 0;
    }
    done() {
      return this.at >= this.bytes.length;
    }
    take(n) {
      if (n > this.bytes.length - this.at) throw new Error("truncated message");
      const start = this.at;
      this.at += n;
      return start;
    }
    varint() {  // a BigInt: 64-bit values do not fit a Number's integers
      let value = 0n;
      for (let shift = 0n; shift < 70n; shift += 7n) {
        const byte = this.bytes[this.take(1)];
        value |= BigInt(byte & 0x7f) << shift;
        if (byte < 0x80) return value;
      }
      throw new Error("varint too long");
    }
    lengthDelimited() {
      const n = Number(this.varint());
      const start = this.take(n);
      return this.bytes.subarray(start, start + n);
    }
    double() {
      return this.view.getFloat64(this.take(8), true);
    }
    skip(wireType) {
      switch (wireType) {
        case 0: this.varint(); break;
        case 1: this.take(8); break;
        case 2: this.lengthDelimited(); break;
        case 5: this.take(4); break;
        default: throw new Error(`unsupported wire type ${wireType}`);
      }
    }
  }

  function defaultOf(kind) {
    if (Array.isArray(kind)) return [];
    if (typeof kind === "object") return null;
    return {string: "", bool: false}[kind] ?? 0;
  }

  function readValue(reader, kind) {
    switch (kind) {
      case "string": return utf8Decoder.decode(reader.lengthDelimited());
      case "bool": return reader.varint() !== 0n;
      case "int32": return Number(BigInt.asIntN(32, reader.varint()));
      case "int64": return Number(BigInt.asIntN(64, reader.varint()));
      case "double": return reader.double();
      default: return decode(reader.lengthDelimited(), kind);
    }
  }

  // The message in `bytes` as an object with every field of `shape`; unknown
  // fields, and fields of an unexpected wire type, are skipped.
  function decode(bytes, shape) {
    const out = {};
    for (const [name, kind] of Object.values(shape)) out[name] = defaultOf(kind);
    const reader = new Reader(bytes);
    while (!reader.done()) {
      const key = reader.varint();
      const field = shape[Number(key >> 3n)];
      const wireType = Number(key & 7n);
      const kind = field && field[1];
      const want = typeof kind === "string" ? SCALAR_WIRE_TYPES[kind] : 2;
      if (!field || wireType !== want) {
        reader.skip(wireType);
      } else if (Array.isArray(kind)) {
        out[field[0]].push(decode(reader.lengthDelimited(), kind[0]));
      } else {
        out[field[0]] = readValue(reader, kind);
      }
    }
    return out;
  }

  function varintBytes(n) {
    const out = [];
    for (; n > 0x7f; n = Math.floor(n / 128)) out.push((n % 128) | 0x80);
    out.push(n);
    return out;
  }

  // A message of string and non-negative integer fields, from
  // [[number, value], ...]; empty texts and zeros are left out, as proto3 does.
  function encodeFields(fields) {
    const out = [];
    for (const [number, value] of fields) {
      if (typeof value === "number") {
        if (value !== 0) out.push(...varintBytes(number * 8), ...varintBytes(value));
        continue;
      }
      if (value === "") continue;
      const data = utf8Encoder.encode(value);
      out.push(...varintBytes(number * 8 + 2), ...varintBytes(data.length), ...data);
    }
    return Uint8Array.from(out);
  }

  // ---- gRPC-Web.

  class CallError extends Error {
    constructor(text, code) {
      super(text);
      this.code = code;
    }
  }

  // grpc-message is UTF-8 with some bytes percent-encoded; a "%" that does
  // not start an escape stands for itself.
  function percentDecode(text) {
    const bytes = [];
    for (let i = 0; i < text.length; i++) {
      const hex = text.slice(i + 1, i + 3);
      if (text[i] === "%" && /^[0-9A-Fa-f]{2}$/.test(hex)) {
        bytes.push(parseInt(hex, 16));
        i += 2;
      } else {
        bytes.push(...utf8Encoder.encode(text[i]));
      }
    }
    return utf8Decoder.decode(Uint8Array.from(bytes));
  }

  function requestBody(message) {
    const body = new Uint8Array(5 + message.length);
    new DataView(body.buffer).setUint32(1, message.length);
    body.set(message, 5);
    return body;
  }

  async function post(method, message, signal) {
    let response;
    try {
      response = await fetch(SERVICE + method, {
        method: "POST",
        headers: {"content-type": "application/grpc-web+proto", "x-grpc-web": "1"},
        body: requestBody(message),
        cache: "no-store",
        redirect: "error",
        signal,
      });
    } catch (e) {
      throw new CallError(`cannot reach the daemon (${e.message})`, -1);
    }
    if (response.status !== 200) {
      const text = utf8Decoder.decode(new Uint8Array(await response.arrayBuffer())).trim();
      throw new CallError(`HTTP ${response.status}${text ? ": " + text : ""}`, -1);
    }
    return response;
  }

  // Reads gRPC-Web frames as their bytes come: each message goes to
  // onMessage, the trailer frame's status is kept. A trailers-only answer
  // has its status in the headers.
  class Frames {
    constructor(response, onMessage) {
      this.status = response.headers.get("grpc-status");
      this.statusMessage = response.headers.get("grpc-message") || "";
      this.onMessage = onMessage;
      this.pending = new Uint8Array(0);
    }
    push(chunk) {
      let bytes = chunk;
      if (this.pending.length > 0) {
        bytes = new Uint8Array(this.pending.length + chunk.length);
        bytes.set(this.pending);
        bytes.set(chunk, this.pending.length);
      }
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      let at = 0;
      while (bytes.length - at >= 5) {
        const flags = bytes[at];
        const length = view.getUint32(at + 1);
        if (length > bytes.length - at - 5) break;
        const payload = bytes.subarray(at + 5, at + 5 + length);
        at += 5 + length;
        if (flags & 0x80) {
          for (const line of utf8Decoder.decode(payload).split("\r\n")) {
            const colon = line.indexOf(":");
            if (colon < 0) continue;
            const name = line.slice(0, colon).trim().toLowerCase();
            const value = line.slice(colon + 1).trim();
            if (name === "grpc-status") this.status = value;
            if (name === "grpc-message") this.statusMessage = value;
          }
        } else if (flags & 0x01) {
          throw new CallError("compressed gRPC-Web frame", -1);
        } else {
          this.onMessage(payload);
        }
      }
      this.pending = bytes.slice(at);
    }
    // Throws the call's failure; returns when it ended OK.
    finish() {
      if (this.pending.length > 0) throw new CallError("truncated gRPC-Web frame", -1);
      if (this.status === null) throw new CallError("answer without a gRPC status", -1);
      const code = Number(this.status);
      if (code !== 0) {
        const text = percentDecode(this.statusMessage);
        throw new CallError(text || CODE_NAMES[code] || `status ${this.status}`, code);
      }
    }
  }

  // One unary call; resolves to the answer's message bytes, rejects with a
  // CallError carrying the daemon's status (or the HTTP failure).
  async function call(method, message) {
    const response = await post(method, message);
    const messages = [];
    const frames = new Frames(response, (m) => messages.push(m));
    frames.push(new Uint8Array(await response.arrayBuffer()));
    frames.finish();
    return messages[0] || new Uint8Array(0);
  }

  // One server-streaming call: onMessage gets each message's bytes as it
  // arrives (the body is read as it streams, never held whole); resolves
  // when the stream ends OK, rejects with a CallError.
  async function stream(method, message, onMessage, signal) {
    const response = await post(method, message, signal);
    const frames = new Frames(response, onMessage);
    const reader = response.body.getReader();
    try {
      for (;;) {
        let part;
        try {
          part = await reader.read();
        } catch (e) {
          throw new CallError(`the daemon's stream broke off (${e.message})`, -1);
        }
        if (part.done) break;
        frames.push(part.value);
      }
    } finally {
      reader.releaseLock();
    }
    frames.finish();
  }

  // ---- Formatting.

  function formatBytes(n) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let unit = 0;
    for (; n >= 1024 && unit < units.length - 1; unit++) n /= 1024;
    if (unit === 0) return `${Math.round(n)} B`;
    return `${n.toFixed(n < 10 ? 2 : 1)} ${units[unit]}`;
  }

  function formatDuration(seconds) {
    const s = Math.ceil(seconds);
    const pad = (n) => String(n).padStart(2, "0");
    if (s < 60) return `${s}s`;
    if (s < 3600) return `${Math.floor(s / 60)}m ${pad(s % 60)}s`;
    return `${Math.floor(s / 3600)}h ${pad(Math.floor(s / 60) % 60)}m`;
  }

  function toDate(ts) {
    if (!ts || (ts.seconds === 0 && ts.nanos === 0)) return null;
    return new Date(ts.seconds * 1000 + Math.floor(ts.nanos / 1e6));
  }

  // Local date and time, "2024-05-01 10:00:00": records can be weeks old.
  function formatTime(date) {
    if (!date) return "";
    const pad = (n) => String(n).padStart(2, "0");
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
        `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
  }

  // A finished upload is whole. Otherwise the bytes the store holds or is
  // receiving tell best how far it got (they move with the parts in flight,
  // and a failed transfer's bytes are taken back); the percentage only where
  // the size is not known.
  function percentOf(upload, state) {
    if (state === "ACTIVE") return 100;
    const percent = upload.bytesTotal > 0 ?
        (100 * upload.bytesSent) / upload.bytesTotal : upload.percentage;
    return Math.min(100, Math.max(0, percent));
  }

  // ---- The table.

  const table = document.getElementById("uploads");
  const statusLine = document.getElementById("status");
  const emptyNote = document.getElementById("empty");
  const storeWarning = document.getElementById("store-warning");
  const moreLine = document.getElementById("more-line");
  const moreButton = document.getElementById("more");
  const views = new Map();  // row key -> the row's elements and latest upload

  function element(tag, className, parent) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (parent) parent.append(e);
    return e;
  }

  // One upload's rows: the figures, then its failure text (hidden if none).
  function newView(path) {
    const group = element("tbody", "upload");
    group.dataset.path = path;
    const row = element("tr", "", group);
    const v = {group, busy: false, upload: null, run: null};
    // The name stands out; the folder before it is there to tell files apart.
    const pathCell = element("td", "path", row);
    const slash = path.lastIndexOf("/") + 1;
    element("span", "folder", pathCell).textContent = path.slice(0, slash);
    element("span", "name", pathCell).textContent = path.slice(slash);
    const stateCell = element("td", "", row);
    v.state = element("span", "state", stateCell);
    v.resume = element("span", "resume", stateCell);
    const progress = element("td", "progress", row);
    v.bar = element("progress", "", progress);
    v.bar.max = 100;
    v.bar.setAttribute("aria-label", "progress of " + path);
    v.amount = element("span", "amount", progress);
    v.parts = element("span", "parts", progress);
    v.rate = element("td", "rate", row);
    v.eta = element("td", "eta", row);
    v.started = element("td", "started", row);
    v.startedAt = element("span", "at", v.started);
    v.endedAt = element("span", "ended", v.started);
    const action = element("td", "action", row);
    v.button = element("button", "", action);
    v.button.type = "button";
    v.button.addEventListener("click", () => cancel(v));
    v.outcome = element("span", "outcome", action);
    // Where it goes, under the figures across the row.
    v.destinationRow = element("tr", "destination", group);
    const destinationCell = element("td", "", v.destinationRow);
    destinationCell.colSpan = 7;
    v.destination = element("span", "destination", destinationCell);
    v.failure = element("tr", "failure", group);
    const cell = element("td", "", v.failure);
    cell.colSpan = 7;
    v.failureLabel = element("span", "label", cell);
    v.failureText = element("span", "text", cell);
    v.warning = element("tr", "warning", group);
    const warningCell = element("td", "", v.warning);
    warningCell.colSpan = 7;
    element("span", "label", warningCell).textContent = "Not recorded: ";
    v.warningText = element("span", "text", warningCell);
    return v;
  }

  function update(v, u) {
    const state = STATE_NAMES[u.state] || `state ${u.state}`;
    const started = toDate(u.startTime);
    const ended = toDate(u.endTime);
    // A new run of the same file: the last button's outcome no longer applies.
    const run = started ? started.getTime() : 0;
    if (v.run !== null && v.run !== run && !v.busy) v.outcome.textContent = "";
    v.run = run;
    v.upload = u;

    v.group.dataset.state = state;
    v.group.dataset.running = String(u.running);
    v.state.textContent = state;
    const percent = percentOf(u, state);
    v.bar.value = percent;
    // Rounded down: 100% only once the whole file is there.
    let amount = percent === 100 ? "100%" : `${(Math.floor(percent * 10) / 10).toFixed(1)}%`;
    if (u.bytesTotal > 0) {
      const sent = state === "ACTIVE" ? u.bytesTotal : Math.min(u.bytesSent, u.bytesTotal);
      amount += ` \u00b7 ${formatBytes(sent)} of ${formatBytes(u.bytesTotal)}`;
    }
    v.amount.textContent = amount;
    // A finished upload's part records are gone; it has all its parts.
    let parts = "";
    if (u.partsTotal > 0) {
      const recorded = state === "ACTIVE" ? "" : `${u.partsRecorded}/`;
      parts = `${recorded}${u.partsTotal} parts`;
    }
    if (parts && u.partSize > 0) parts += ` of ${formatBytes(u.partSize)}`;
    v.parts.textContent = parts;
    const moving = u.running && u.rate > 0;
    v.rate.textContent = moving ? `${formatBytes(u.rate)}/s` : "\u2014";
    v.eta.textContent = moving && u.bytesTotal > u.bytesSent ?
        formatDuration((u.bytesTotal - u.bytesSent) / u.rate) : "\u2014";
    v.startedAt.textContent = formatTime(started);
    v.endedAt.textContent = ended ? `ended ${formatTime(ended)}` : "";
    // Where it goes, as far as the daemon kept the request.
    const where = [];
    if (u.storageUri) where.push(`to ${u.storageUri}`);
    if (u.recordName) where.push(`record ${u.recordName}`);
    if (u.filename) where.push(`as ${u.filename}`);
    v.destination.textContent = where.join(" \u00b7 ");
    v.destination.hidden = where.length === 0;
    v.destinationRow.hidden = where.length === 0;
    v.resume.textContent = state !== "FAILED" ? "" :
        u.resumable ? "resumes when uploaded again" : "starts over when uploaded again";
    const details = [];
    if (started) details.push(`started ${started.toLocaleString()}`);
    if (ended) details.push(`ended ${ended.toLocaleString()}`);
    if (u.uploadId) details.push(`multipart upload ${u.uploadId}`);
    v.started.title = details.join(", ");

    v.failure.hidden = u.error === "";
    v.failureLabel.textContent = state === "FAILED" ? "Failed: " : "Last failure: ";
    v.failureText.textContent = u.error;
    v.warning.hidden = u.warning === "";
    v.warningText.textContent = u.warning;

    // Running: stop it. Ended short of ACTIVE: drop what it left (a
    // multipart upload it left open at the store too), which takes it off
    // the list.
    const verb = u.running ? "Cancel" : state !== "ACTIVE" ? "Discard" : "";
    v.button.hidden = verb === "";
    if (!v.busy) {
      v.button.textContent = verb;
      v.button.title = u.running ?
          "Stop this upload and abort its multipart upload at the store" :
          "Forget this upload and abort what it left open at the store, " +
              "so the next upload of the file starts over";
    }
  }

  function showOutcome(v, text, failed) {
    v.outcome.textContent = text;
    v.outcome.classList.toggle("error", failed);
  }

  async function cancel(v) {
    const verb = v.button.textContent;
    const path = v.upload.path;
    v.busy = true;
    v.button.disabled = true;
    showOutcome(v, verb === "Cancel" ? "Canceling\u2026" : "Discarding\u2026", false);
    try {
      const file = path.startsWith("files/") ? path : "files/" + path;
      await call("CancelUpload", encodeFields([[1, file]]));
      showOutcome(v, verb === "Cancel" ? "Canceled" : "Discarded", false);
    } catch (e) {
      showOutcome(v, `${verb} failed: ${e.message}`, true);
    } finally {
      v.busy = false;
      v.button.disabled = false;
      poll();
    }
  }

  // Rows in the daemon's order (newest first), kept from poll to poll so
  // that a button under the pointer stays where it is.
  function render(uploads) {
    const rowsOfPath = new Map();
    const shown = new Set();
    for (const u of uploads) {
      const n = rowsOfPath.get(u.path) || 0;
      rowsOfPath.set(u.path, n + 1);
      const key = n === 0 ? u.path : `${u.path}\u0000${n}`;
      let v = views.get(key);
      if (!v) {
        v = newView(u.path);
        views.set(key, v);
      }
      update(v, u);
      const here = table.tBodies[shown.size] || null;
      if (here !== v.group) table.insertBefore(v.group, here);
      shown.add(key);
    }
    for (const [key, v] of views) {
      if (!shown.has(key)) {
        v.group.remove();
        views.delete(key);
      }
    }
    emptyNote.hidden = uploads.length > 0;
    showTitle();
  }

  function showTitle() {
    let running = 0;
    for (const v of views.values()) running += v.upload && v.upload.running ? 1 : 0;
    document.title = running > 0 ? `wukd uploads (${running} running)` : "wukd uploads";
  }

  function showStatus(text, failed) {
    statusLine.textContent = text;
    statusLine.classList.toggle("error", failed);
    table.classList.toggle("stale", failed);
  }

  // ---- The list: one round of ListUploads at a time. A round asks for as
  // many of the newest uploads as the page shows, a page at a time. While a
  // watch is open, rounds run when its messages ask for one; otherwise the
  // next round runs a second after the last.

  let timer = 0;
  let polling = false;
  let again = false;
  let wanted = PAGE_ROWS;
  let watching = false;  // a watch has sent its snapshot and stays open

  function listRequest(pageSize, pageToken) {
    return encodeFields([[2, pageSize], [3, pageToken]]);
  }

  // The newest `wanted` uploads, and whether the daemon has more.
  async function listNewest() {
    const uploads = [];
    let token = "";
    let warning = "";
    do {
      const size = Math.min(wanted - uploads.length, MAX_PAGE_SIZE);
      const answer = decode(await call("ListUploads", listRequest(size, token)),
                            LIST_UPLOADS_RESPONSE);
      uploads.push(...answer.uploads);
      warning = warning || answer.storeWarning;
      token = answer.nextPageToken;
      // A daemon that does not page answers everything, without a token.
    } while (token && uploads.length < wanted);
    return {uploads, more: token !== "", warning};
  }

  function showStore(warning) {
    storeWarning.hidden = warning === "";
    storeWarning.textContent = warning ? `The daemon's store: ${warning}` : "";
  }

  let shownCount = 0;
  let shownMore = false;

  function showListStatus() {
    const n = shownCount;
    const what = shownMore ? `${n} newest uploads (older ones below)` :
        `${n} upload${n === 1 ? "" : "s"}`;
    const how = watching ? "following changes since" : "updated";
    showStatus(`${what} \u00b7 ${how} ${new Date().toLocaleTimeString()}`, false);
  }

  async function poll() {
    clearTimeout(timer);
    if (polling) {
      again = true;
      return;
    }
    polling = true;
    try {
      const list = await listNewest();
      render(list.uploads);
      showStore(list.warning);
      moreLine.hidden = !list.more;
      shownCount = list.uploads.length;
      shownMore = list.more;
      showListStatus();
    } catch (e) {
      showStatus(`Cannot list the uploads: ${e.message}`, true);
    } finally {
      polling = false;
      moreButton.disabled = false;
    }
    if (again) {
      timer = setTimeout(poll, 0);
    } else if (!watching) {
      timer = setTimeout(poll, POLL_MS);
    }
    again = false;
  }

  // ---- The watch: the daemon's pushed changes.

  const WATCH_RETRY_MS = 2000;
  let relistTimer = 0;

  // Another round soon: changes that come together share it.
  function relist() {
    if (relistTimer) return;
    relistTimer = setTimeout(() => {
      relistTimer = 0;
      poll();
    }, 50);
  }

  function onWatchMessage(bytes) {
    const m = decode(bytes, WATCH_UPLOADS_RESPONSE);
    if (m.synced) {
      // From here on the watch tells of every change: rounds stop, but for
      // one now, for what changed between the last round and the watch's
      // start.
      watching = true;
      clearTimeout(timer);
      relist();
      return;
    }
    // The snapshot: the list shows the newest already.
    if (!watching || !m.upload) return;
    if (m.storeWarning) showStore(m.storeWarning);
    const u = m.upload;
    const v = views.get(u.path);
    const started = toDate(u.startTime);
    // A shown upload changed in place; anything else (a new upload, a new
    // run of a shown file, which moves to the top, a removal) changes the
    // list.
    if (!v || m.removed || (started ? started.getTime() : 0) !== v.run) {
      relist();
      return;
    }
    update(v, u);
    showTitle();
  }

  async function watch() {
    try {
      await stream("WatchUploads", new Uint8Array(0), onWatchMessage);
    } catch (e) {
      // A daemon older than the watch: rounds a second apart, as before.
      if (e.code === 12) return false;
    } finally {
      watching = false;
    }
    return true;
  }

  async function follow() {
    for (;;) {
      const reopen = await watch();
      if (!reopen) return;
      // The watch ended (the daemon stops, the connection broke): rounds
      // until it can be opened again.
      poll();
      await new Promise((resolve) => setTimeout(resolve, WATCH_RETRY_MS));
    }
  }

  moreButton.addEventListener("click", () => {
    wanted += PAGE_ROWS;
    moreButton.disabled = true;
    poll();
  });

  poll();
  follow();
})();
