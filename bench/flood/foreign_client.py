#!/usr/bin/env python3
"""The flood of bench/flood/foreign.py, run as an account the daemon does not
serve. Three kinds, each on connections of its own, reopened whenever the
daemon closes them, for --seconds:

  --bodies N     HTTP/1.1 POSTs announcing a 60 MiB body, sent as fast as the
                 daemon takes it and never finished; as many HTTP/2 streams
                 whose DATA never ends.
  --bombs N      HTTP/2 connections with an HPACK bomb: one 4 KB header put in
                 the dynamic table, then stream after stream (never ended)
                 whose header block names it 250 times (1 MB decoded from
                 300 bytes on the wire, just below a 1 MiB header limit).
  --pipelines N  HTTP/1.1 keep-alive connections sending complete gRPC-Web
                 requests 50 at a time, as fast as they are refused.

Prints "key value" lines: bytes sent and requests refused per kind.
Python 3 standard library only.
"""

import argparse
import socket
import threading
import time

PATH = b"/veltora.wukd.v1alpha1.services.VersionService/GetVersion"


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(s):
    return hpack_int(len(s), 7, 0) + s


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + \
        payload


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
# :method POST, :scheme http, :path, :authority, content-type application/grpc
REQUEST_BLOCK = (b"\x83\x86" + b"\x04" + hpack_string(PATH) + b"\x01" + hpack_string(b"127.0.0.1")
                 + b"\x0f\x10" + hpack_string(b"application/grpc"))


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, key, n):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + n


def drain(sock):
    """Reads what the daemon sent, without waiting (a socket with a time-out
    would wait for the next byte)."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
    except (BlockingIOError, InterruptedError):
        pass
    finally:
        sock.settimeout(timeout)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.settimeout(5)
    return s


def body_h1(port, end, c):
    while time.monotonic() < end:
        try:
            s = connect(port)
            s.sendall(b"POST " + PATH + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"content-type: application/grpc-web+proto\r\ncontent-length: 62914560\r\n\r\n")
            chunk = b"\0" * (1 << 20)
            for _ in range(59):
                if time.monotonic() >= end:
                    break
                s.sendall(chunk)
                c.add("bodies_bytes", len(chunk))
            while time.monotonic() < end and s.recv(65536):
                pass  # held unfinished until the daemon closes it
            s.close()
        except OSError:
            time.sleep(0.05)


def body_h2(port, end, c):
    while time.monotonic() < end:
        try:
            s = connect(port)
            # A large window for our side, so the daemon's answers never stall.
            s.sendall(PREFACE + frame(1, 0x4, 1, REQUEST_BLOCK))
            chunk = frame(0, 0, 1, b"\0" * 16384)
            sent = 0
            while time.monotonic() < end and sent < (60 << 20):
                s.sendall(chunk * 16)
                sent += 16 * 16384
                c.add("bodies_bytes", 16 * len(chunk))
                drain(s)
            while time.monotonic() < end and s.recv(65536):
                pass
            s.close()
        except OSError:
            time.sleep(0.05)


def bomb(port, end, c):
    big = b"x" * 4000
    first = REQUEST_BLOCK + b"\x40" + hpack_string(b"x-bomb") + hpack_string(big)
    block = REQUEST_BLOCK + b"\xbe" * 250  # the dynamic table's first entry, 250 times
    while time.monotonic() < end:
        try:
            s = connect(port)
            s.sendall(PREFACE + frame(1, 0x4, 1, first))
            c.add("bombs_bytes", len(PREFACE) + len(first) + 9)
            stream = 3
            while time.monotonic() < end and stream < 2 ** 31 - 2:
                s.sendall(frame(1, 0x4, stream, block))
                c.add("bombs_bytes", len(block) + 9)
                c.add("bombs_streams", 1)
                stream += 2
                drain(s)
                if stream % 200 == 1:
                    time.sleep(0.001)
            s.close()
        except OSError:
            time.sleep(0.05)


def pipeline(port, end, c):
    req = (b"POST " + PATH + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           b"content-type: application/grpc-web+proto\r\ncontent-length: 5\r\n\r\n\0\0\0\0\0")
    while time.monotonic() < end:
        try:
            s = connect(port)
            while time.monotonic() < end:
                s.sendall(req * 50)
                c.add("pipelines_bytes", 50 * len(req))
                got = b""
                while got.count(b"HTTP/1.1 ") < 50:
                    d = s.recv(65536)
                    if not d:
                        raise OSError("closed")
                    got += d
                c.add("pipelines_refused", got.count(b" 403 "))
            s.close()
        except OSError:
            time.sleep(0.01)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--bodies", type=int, default=12)
    ap.add_argument("--bombs", type=int, default=4)
    ap.add_argument("--pipelines", type=int, default=4)
    a = ap.parse_args()
    end = time.monotonic() + a.seconds
    c = Counters()
    threads = []
    for i in range(a.bodies):
        threads.append(threading.Thread(target=body_h1 if i % 2 == 0 else body_h2,
                                        args=(a.port, end, c)))
    threads += [threading.Thread(target=bomb, args=(a.port, end, c)) for _ in range(a.bombs)]
    threads += [threading.Thread(target=pipeline, args=(a.port, end, c))
                for _ in range(a.pipelines)]
    for t in threads:
        t.daemon = True
        t.start()
    for t in threads:
        t.join(timeout=max(0, end - time.monotonic()) + 10)
    for k in sorted(c.values):
        print("%s %d" % (k, c.values[k]))


if __name__ == "__main__":
    main()
