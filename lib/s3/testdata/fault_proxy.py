#!/usr/bin/env python3
"""A TLS-terminating HTTP/1.1 proxy in front of the test gateway that records
every request and injects faults.

  fault_proxy.py ENV_FILE RECORD_FILE [--reset N] [--fail N]

--reset N: the first N connections are reset before the TLS handshake.
--fail N:  the first N requests (read in full) are answered 503 SlowDown.
--deny-initiate: CreateMultipartUpload is answered 403 AccessDenied "Access Denied".
--stall-after N: once N request bytes in all have come in, the proxy stops
           answering: the connection is held open and no longer read, and every
           later connection is accepted and left silent (no TLS handshake).
           Recorded as {"answer": "stall", "bytes": N} once, then
           {"answer": "silent"} for each later connection. With 0, every
           connection is silent from the start.
Other requests are forwarded to the gateway, one per connection. Prints the
listening port on the first line of standard output. Each request is
appended to RECORD_FILE as one JSON line {method, target, headers, body_len,
answer}.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import threading


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    return env


def read_request(conn, recv):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = recv(conn, 65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k, v.strip()))
    length = int(next((v for k, v in headers if k.lower() == "content-length"), "0"))
    body = rest
    while len(body) < length:
        chunk = recv(conn, min(1 << 20, length - len(body)))
        if not chunk:
            return None
        body += chunk
    return method, target, headers, head + b"\r\n\r\n", body


def main():
    p = argparse.ArgumentParser()
    p.add_argument("env")
    p.add_argument("record")
    p.add_argument("--reset", type=int, default=0)
    p.add_argument("--fail", type=int, default=0)
    p.add_argument("--deny-initiate", action="store_true")
    p.add_argument("--stall-after", type=int, default=-1)
    a = p.parse_args()
    env = read_env(a.env)
    tls_dir = os.path.dirname(env["S3GW_CA_FILE"])
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(os.path.join(tls_dir, "server.pem"),
                               os.path.join(tls_dir, "server.key"))
    client_ctx = ssl.create_default_context(cafile=env["S3GW_CA_FILE"])
    host, port = env["S3GW_ENDPOINT"].rsplit(":", 1)

    lock = threading.Lock()
    counters = {"conns": 0, "reqs": 0, "bytes": 0}
    stalled = threading.Event()
    hold = threading.Event()  # never set: held connections wait on it
    if a.stall_after == 0:
        stalled.set()
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    print(ls.getsockname()[1], flush=True)

    def record(entry):
        with lock, open(a.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    # recv that counts request bytes and, past --stall-after, stops for good.
    def recv(conn, n):
        if a.stall_after >= 0:
            with lock:
                n = min(n, max(a.stall_after - counters["bytes"], 0))
                first = n == 0 and not stalled.is_set()
                if n == 0:
                    stalled.set()
            if n == 0:
                if first:
                    record({"answer": "stall", "bytes": a.stall_after})
                hold.wait()
        data = conn.recv(n)
        with lock:
            counters["bytes"] += len(data)
        return data

    def serve(raw):
        try:
            if stalled.is_set():
                record({"answer": "silent"})
                hold.wait()
            with lock:
                counters["conns"] += 1
                reset = counters["conns"] <= a.reset
            if reset:
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
                return
            conn = server_ctx.wrap_socket(raw, server_side=True)
            req = read_request(conn, recv)
            if req is None:
                conn.close()
                return
            method, target, headers, head, body = req
            with lock:
                counters["reqs"] += 1
                fail = counters["reqs"] <= a.fail
            deny = a.deny_initiate and method == "POST" and target.endswith("?uploads")
            record({"method": method, "target": target, "headers": headers,
                    "body_len": len(body),
                    "answer": "503" if fail else "403" if deny else "forward"})
            if deny:
                msg = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
                       b"<Message>Access Denied</Message></Error>")
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\n"
                             b"Connection: close\r\nContent-Length: " + str(len(msg)).encode() +
                             b"\r\n\r\n" + msg)
                conn.close()
                return
            if fail:
                msg = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code>"
                       b"<Message>Please reduce your request rate.</Message></Error>")
                conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\n"
                             b"Connection: close\r\nContent-Length: " + str(len(msg)).encode() +
                             b"\r\n\r\n" + msg)
                conn.close()
                return
            up = client_ctx.wrap_socket(socket.create_connection((host, int(port))),
                                        server_hostname=host)
            up.sendall(head + body)
            up_file = up.makefile("rb")
            status = up_file.readline()
            resp_headers = []
            length = None
            while True:
                line = up_file.readline()
                if line in (b"\r\n", b""):
                    break
                k, _, v = line.decode("latin-1").partition(":")
                if k.lower() == "connection":
                    continue
                if k.lower() == "content-length":
                    length = int(v.strip())
                resp_headers.append(line)
            body = up_file.read(length) if length is not None else b""
            conn.sendall(status + b"".join(resp_headers) + b"Connection: close\r\n\r\n" + body)
            up.close()
            conn.close()
        except (OSError, ssl.SSLError):
            pass

    while True:
        raw, _ = ls.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    main()
