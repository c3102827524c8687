"""A TLS-terminating HTTP/1.1 proxy in front of the test gateway that injects
faults on command and records every S3 request that passes.

The daemon reaches the object store through it (the fake platform hands out
the proxy's endpoint). Its server certificate is issued by the gateway's test
CA (the start script leaves the CA key in S3GW_DIR/tls), so the daemon trusts
it through the same SSL_CERT_FILE. Each client connection is served by one
thread, one request at a time: the request head is read and parsed, the body
is forwarded as it arrives, the store's whole answer is read and then passed
back (an Expect: 100-continue is answered by the proxy itself, so the store's
answer is always the final one). That gives an exact record per request:

    method, kind (initiate, part, complete, abort, put, other), key, part
    number, upload id, Content-Length, body bytes received from the daemon and
    forwarded to the store, the answer's status and who gave it (the store or
    the proxy), and when the head arrived, the store answered and the answer
    reached the daemon (time.monotonic()); and per connection when it was
    accepted, shook hands and closed.

Faults, each callable from any thread:

    cut()            every open connection, both sides, is shut down at once;
                     new connections are served normally.
    stall()          no byte is read or written any more on any connection, and
                     new connections are accepted and left untouched (no TLS
                     handshake); unstall() ends it and cuts every connection
                     held meanwhile (the store has long dropped their other end).
    slowdown(secs)   for that long every request is answered 503 SlowDown (its
                     body read and dropped, nothing forwarded); a request whose
                     body is being forwarded when it starts is cut off upstream
                     and answered 503 too.

Triggers fire a fault at a precise moment inside a request:

    arm(Trigger.part(n, offset), action)    when offset body bytes of a part-n
                                            upload have been forwarded
    arm(Trigger.complete("before"), action) when a CompleteMultipartUpload head
                                            arrives, before it is forwarded
    arm(Trigger.complete("after"), action)  when the store's answer to it is in,
                                            before it is passed back

The action runs in the request's thread, which waits for it; it returns None
to go on, or HOLD to stop the request there (nothing more is forwarded or
answered; the connection closes once hold_until() says so). The proxy records
the fault (fault_time, in_flight_at_fault) as the action starts.

Thread-safety: every public method may be called from any thread; the records
and the fault state are guarded by one lock.
"""

import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

HOLD = "hold"

_SLOWDOWN_BODY = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
                  b"<Message>Please reduce your request rate.</Message>"
                  b"<RequestId>fault-proxy</RequestId></Error>")
_MAX_HEAD = 64 * 1024
_CHUNK = 64 * 1024


class Cut(Exception):
    """The connection was cut while a thread worked on it."""


class Trigger:
    def __init__(self, kind, part=None, offset=None, when=None):
        self.kind = kind
        self.part = part
        self.offset = offset
        self.when = when

    @staticmethod
    def part(number, offset):
        return Trigger("part", part=number, offset=offset)

    @staticmethod
    def complete(when):
        assert when in ("before", "after")
        return Trigger("complete", when=when)

    def __repr__(self):
        if self.kind == "part":
            return "part %d at byte %d" % (self.part, self.offset)
        return "complete (%s the store's answer)" % self.when


class Request:
    """One S3 request as it passed the proxy."""

    def __init__(self, conn_id, method, target, length):
        self.conn = conn_id
        self.method = method
        split = urllib.parse.urlsplit(target)
        self.path = urllib.parse.unquote(split.path)
        self.query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        self.length = length  # Content-Length (0 without a body)
        self.upload_id = self.query.get("uploadId")
        self.part = int(self.query["partNumber"]) if "partNumber" in self.query else None
        if method == "POST" and "uploads" in self.query:
            self.kind = "initiate"
        elif method == "PUT" and self.part is not None and self.upload_id:
            self.kind = "part"
        elif method == "POST" and self.upload_id:
            self.kind = "complete"
        elif method == "DELETE" and self.upload_id:
            self.kind = "abort"
        elif method == "PUT" and not self.query:
            self.kind = "put"
        else:
            self.kind = "other"
        self.received = 0      # body bytes read from the daemon
        self.forwarded = 0     # body bytes written to the store
        self.status = None     # status of the answer the daemon was given (or would have been)
        self.answered_by = None  # "store" or "proxy"
        self.store_status = None  # status the store answered, None if it never did
        self.t_head = time.monotonic()
        self.t_store = None      # the store's answer was read
        self.t_delivered = None  # the answer was written to the daemon in full
        self.t_end = None        # the proxy was done with it (answered or broken off)
        self.error = None        # why the exchange broke off, if it did

    def as_dict(self, t0=0.0):
        def rel(t):
            return None if t is None else round(t - t0, 4)
        return {"conn": self.conn, "method": self.method, "kind": self.kind, "path": self.path,
                "part": self.part, "upload_id": self.upload_id, "length": self.length,
                "received": self.received, "forwarded": self.forwarded, "status": self.status,
                "answered_by": self.answered_by, "store_status": self.store_status,
                "t_head": rel(self.t_head), "t_store": rel(self.t_store),
                "t_delivered": rel(self.t_delivered), "t_end": rel(self.t_end),
                "error": self.error}


def issue_certificate(gw_dir, out_dir):
    """A server certificate for 127.0.0.1 signed by the gateway's test CA.
    Returns (cert path, key path)."""
    key = os.path.join(out_dir, "key.pem")
    csr = os.path.join(out_dir, "req.csr")
    cert = os.path.join(out_dir, "cert.pem")
    ext = os.path.join(out_dir, "ext.cnf")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1\n")
    tls = os.path.join(gw_dir, "tls")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", key, "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(tls, "ca.pem"),
                    "-CAkey", os.path.join(tls, "ca.key"), "-CAcreateserial", "-CAserial",
                    os.path.join(out_dir, "ca.srl"), "-days", "2", "-extfile", ext,
                    "-out", cert], check=True, capture_output=True)
    return cert, key


class _Conn:
    """Both sockets of one client connection."""

    def __init__(self, conn_id, raw):
        self.id = conn_id
        self.raw = raw        # the accepted TCP socket, until wrapped
        self.down = None      # TLS towards the daemon
        self.up = None        # TLS towards the store
        self.cut = False
        self.t_accept = time.monotonic()
        self.t_tls = None     # handshake done
        self.t_close = None

    def sockets(self):
        return [s for s in (self.down or self.raw, self.up) if s is not None]


def _shutdown(sock):
    # The plain socket's shutdown wakes a thread blocked on the TLS socket
    # without touching its TLS state (ssl.SSLSocket.shutdown would drop it).
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


def _close_hard(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class FaultProxy:
    def __init__(self, gw_dir, upstream, ca_file):
        self.upstream_host, port = upstream.rsplit(":", 1)
        self.upstream_port = int(port)
        self.dir = tempfile.mkdtemp(prefix="wukd-soak-proxy-")
        cert, key = issue_certificate(gw_dir, self.dir)
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(cert, key)
        self.client_ctx = ssl.create_default_context(cafile=ca_file)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.endpoint = "127.0.0.1:%d" % self.sock.getsockname()[1]

        self._cv = threading.Condition()
        self._conns = {}
        self._next_conn = 0
        self._accepted = []
        self._requests = []
        self._stalled = False
        self._slowdown_until = 0.0
        self._trigger = None
        self._action = None
        self._hold_until = None
        self.fault_time = None
        self.in_flight_at_fault = []
        self._closing = False
        threading.Thread(target=self._accept, daemon=True, name="fault-proxy-accept").start()

    # -- control -----------------------------------------------------------
    def reset(self):
        """Forgets the records and any armed trigger or fault (a new round)."""
        with self._cv:
            self._requests = []
            self._accepted = []
            self._trigger = self._action = None
            self.fault_time = None
            self.in_flight_at_fault = []
            self._slowdown_until = 0.0
        self.unstall()

    def arm(self, trigger, action, hold_until=None):
        """Fires action once, at trigger. hold_until(): true once a held
        request may be let go (closed without an answer)."""
        with self._cv:
            self._trigger, self._action, self._hold_until = trigger, action, hold_until

    def mark_fault(self):
        """Records now as the fault's moment and the requests in flight then
        (head in, the proxy not yet done with them). Returns them."""
        with self._cv:
            if self.fault_time is None:
                self.fault_time = time.monotonic()
                self.in_flight_at_fault = [r for r in self._requests if r.t_end is None]
            return list(self.in_flight_at_fault)

    def cut(self):
        with self._cv:
            conns = self._mark_cut()
        self._shut(conns)

    def stall(self):
        with self._cv:
            self._stalled = True

    def unstall(self):
        with self._cv:
            if not self._stalled:
                return
            # Marked cut before the gate opens: no held byte moves on.
            conns = self._mark_cut()
            self._stalled = False
        self._shut(conns)

    def _mark_cut(self):
        conns = list(self._conns.values())
        for c in conns:
            c.cut = True
        self._cv.notify_all()
        return conns

    @staticmethod
    def _shut(conns):
        for c in conns:
            for s in c.sockets():
                _shutdown(s)

    def slowdown(self, seconds):
        with self._cv:
            self._slowdown_until = time.monotonic() + seconds

    def slowdown_left(self):
        with self._cv:
            return max(0.0, self._slowdown_until - time.monotonic())

    def requests(self):
        with self._cv:
            return list(self._requests)

    def connections(self):
        """(t_accept, t_tls, t_close) of every connection since reset(); None
        for what has not happened (yet)."""
        with self._cv:
            return [(c.t_accept, c.t_tls, c.t_close) for c in self._accepted]

    def close(self):
        self._closing = True
        try:
            self.sock.close()
        except OSError:
            pass
        self.unstall()
        self.cut()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- serving -------------------------------------------------------------
    def _accept(self):
        while not self._closing:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            with self._cv:
                self._next_conn += 1
                conn = _Conn(self._next_conn, raw)
                self._conns[conn.id] = conn
                self._accepted.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True,
                             name="fault-proxy-%d" % conn.id).start()

    def _gate(self, conn):
        """Waits while the proxy is stalled; raises Cut once conn was cut."""
        with self._cv:
            while self._stalled and not conn.cut:
                self._cv.wait()
            if conn.cut:
                raise Cut()

    def _slowing(self):
        with self._cv:
            return time.monotonic() < self._slowdown_until

    def _serve(self, conn):
        try:
            self._gate(conn)  # a stalled proxy does not even shake hands
            conn.raw.settimeout(60)
            conn.down = self.server_ctx.wrap_socket(conn.raw, server_side=True)
            conn.down.settimeout(None)
            conn.t_tls = time.monotonic()
            buf = bytearray()
            while True:
                head = self._read_head(conn, buf)
                if head is None:
                    return
                if not self._exchange(conn, head, buf):
                    return
        except (Cut, OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with self._cv:
                self._conns.pop(conn.id, None)
                conn.t_close = time.monotonic()
            for s in conn.sockets():
                _close_hard(s)

    def _recv(self, conn, sock, n):
        self._gate(conn)
        data = sock.recv(n)
        self._gate(conn)  # what arrived during a stall stays here
        return data

    def _send(self, conn, sock, data):
        self._gate(conn)
        sock.sendall(data)

    def _read_head(self, conn, buf):
        """The next request head from the daemon (bytes up to the blank
        line), or None when the daemon closed the connection between requests."""
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                head = bytes(buf[:end + 4])
                del buf[:end + 4]
                return head
            if len(buf) > _MAX_HEAD:
                raise ValueError("request head too long")
            data = self._recv(conn, conn.down, _CHUNK)
            if not data:
                return None
            buf += data

    def _connect_upstream(self, conn):
        raw = socket.create_connection((self.upstream_host, self.upstream_port), timeout=30)
        up = self.client_ctx.wrap_socket(raw, server_hostname=self.upstream_host)
        up.settimeout(None)
        with self._cv:
            if conn.cut:
                _close_hard(up)
                raise Cut()
            conn.up = up

    def _drop_upstream(self, conn):
        if conn.up is not None:
            _shutdown(conn.up)
            _close_hard(conn.up)
            with self._cv:
                conn.up = None

    def _fire(self, trigger_kind, req, pos=None):
        """Runs the armed action when the trigger matches this point; returns
        HOLD or None."""
        with self._cv:
            t = self._trigger
            if t is None or t.kind != trigger_kind:
                return None
            if trigger_kind == "part" and not (req.part == t.part and pos == t.offset):
                return None
            if trigger_kind == "complete" and pos != t.when:
                return None
            action = self._action
            self._trigger = self._action = None
        self.mark_fault()
        return action(req)

    def _hold(self, conn, req, why):
        """Keeps the request where it is until the controller lets it go."""
        req.error = why
        while self._hold_until is not None and not self._hold_until():
            with self._cv:
                if conn.cut:
                    break
            time.sleep(0.05)

    def _exchange(self, conn, head, buf):
        """Serves one request. Returns False when the connection must close."""
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            raise ValueError("chunked request bodies are not handled")
        length = int(headers.get("content-length", "0") or 0)
        if headers.get("expect", "").lower() == "100-continue":
            # Answered here, so that the store's answer is always the final one.
            head = b"\r\n".join(l for l in head.split(b"\r\n")
                                if not l.lower().startswith(b"expect:"))
            self._send(conn, conn.down, b"HTTP/1.1 100 Continue\r\n\r\n")
        req = Request(conn.id, method, target, length)
        with self._cv:
            self._requests.append(req)
        try:
            return self._serve_request(conn, req, head, buf)
        except Cut:
            req.error = req.error or "cut"
            raise
        except (OSError, ssl.SSLError, ValueError) as e:
            req.error = req.error or str(e) or type(e).__name__
            raise
        finally:
            req.t_end = time.monotonic()

    def _serve_request(self, conn, req, head, buf):
        method, length = req.method, req.length
        if req.kind == "complete" and self._fire("complete", req, "before") == HOLD:
            self._hold(conn, req, "held before the store saw it")
            return False

        if self._slowing():
            return self._answer_slowdown(conn, req, buf)

        try:
            if conn.up is not None and select.select([conn.up], [], [], 0)[0]:
                # An idle connection with something to read has been closed
                # by the store (keep-alive timeout): start a new one.
                self._drop_upstream(conn)
            if conn.up is None:
                self._connect_upstream(conn)
            self._send(conn, conn.up, head)
        except (OSError, ssl.SSLError) as e:
            req.error = "store unreachable: %s" % e
            return False

        # The body: what the daemon already sent with the head, then the rest.
        while req.received < length:
            if buf:
                data = bytes(buf[:length - req.received])
                del buf[:len(data)]
            else:
                data = self._recv(conn, conn.down, min(_CHUNK, length - req.received))
                if not data:
                    req.error = "daemon closed the connection mid-body"
                    return False
            req.received += len(data)
            if self._slowing():
                # The store never gets the rest: it drops the part.
                self._drop_upstream(conn)
                return self._answer_slowdown(conn, req, buf)
            while data:
                piece = data
                t = self._trigger
                if req.kind == "part" and t is not None and t.kind == "part" and \
                        t.part == req.part and req.forwarded < t.offset < req.forwarded + len(data):
                    piece = data[:t.offset - req.forwarded]
                self._send(conn, conn.up, piece)
                req.forwarded += len(piece)
                data = data[len(piece):]
                if req.kind == "part" and self._fire("part", req, req.forwarded) == HOLD:
                    self._hold(conn, req, "held mid-body")
                    return False

        status, answer, close = self._read_answer(conn, method)
        req.store_status = req.status = status
        req.answered_by = "store"
        req.t_store = time.monotonic()
        if req.kind == "initiate" and status == 200:
            m = re.search(rb"<UploadId>([^<]+)</UploadId>", answer)
            if m:
                req.upload_id = m.group(1).decode()
        if req.kind == "complete" and self._fire("complete", req, "after") == HOLD:
            self._hold(conn, req, "store answered, answer held")
            return False
        self._send(conn, conn.down, answer)
        req.t_delivered = time.monotonic()
        if close:
            return False
        return True

    def _answer_slowdown(self, conn, req, buf):
        while req.received < req.length:
            if buf:
                n = min(len(buf), req.length - req.received)
                del buf[:n]
            else:
                data = self._recv(conn, conn.down, min(_CHUNK, req.length - req.received))
                if not data:
                    req.error = "daemon closed the connection mid-body"
                    return False
                n = len(data)
            req.received += n
        answer = (b"HTTP/1.1 503 Slow Down\r\nContent-Type: application/xml\r\n"
                  b"Content-Length: %d\r\nRetry-After: 1\r\n\r\n" % len(_SLOWDOWN_BODY)
                  ) + _SLOWDOWN_BODY
        req.status = 503
        req.answered_by = "proxy"
        self._send(conn, conn.down, answer)
        req.t_delivered = time.monotonic()
        return True

    def _read_answer(self, conn, method):
        """The store's whole answer: (status, raw bytes, close after it)."""
        up = conn.up
        raw = bytearray()
        while True:
            while b"\r\n\r\n" not in raw:
                data = self._recv(conn, up, _CHUNK)
                if not data:
                    raise OSError("store closed the connection before answering")
                raw += data
                if len(raw) > _MAX_HEAD:
                    raise ValueError("answer head too long")
            end = raw.find(b"\r\n\r\n") + 4
            lines = raw[:end].decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ", 2)[1])
            if not 100 <= status < 200:
                break
            del raw[:end]  # an interim answer: the final one follows
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        body = raw[end:]
        close = headers.get("connection", "").lower() == "close"
        if method == "HEAD" or status in (204, 304):
            pass
        elif "chunked" in headers.get("transfer-encoding", "").lower():
            while not self._chunked_done(body):
                data = self._recv(conn, up, _CHUNK)
                if not data:
                    raise OSError("store closed the connection mid-answer")
                body += data
        elif "content-length" in headers:
            n = int(headers["content-length"])
            while len(body) < n:
                data = self._recv(conn, up, _CHUNK)
                if not data:
                    raise OSError("store closed the connection mid-answer")
                body += data
        else:
            close = True
            while True:
                data = self._recv(conn, up, _CHUNK)
                if not data:
                    break
                body += data
        if close:
            self._drop_upstream(conn)
        return status, bytes(raw[:end]) + bytes(body), close

    @staticmethod
    def _chunked_done(body):
        i = 0
        while True:
            eol = body.find(b"\r\n", i)
            if eol < 0:
                return False
            size = int(body[i:eol].split(b";")[0] or b"0", 16)
            if size == 0:  # the last chunk, then trailers up to a blank line
                return body.find(b"\r\n\r\n", eol) >= 0
            i = eol + 2 + size + 2
            if i > len(body):
                return False
