#!/usr/bin/env python3
"""A stand-in S3 endpoint for multipart uploads far larger than the test
gateway could hold: it speaks the four multipart operations (and the bucket
location query) over HTTPS,
reads every part's body to its end and throws it away, and records what it
saw. Nothing is signed or checked beyond the framing.

  bodyless_s3.py CERT KEY RECORD_FILE

Prints "port N" on the first line of standard output, then serves until its
standard input closes. Every request appends one JSON line to RECORD_FILE:

  {"op": "create", "key": ..., "uploadId": ...}
  {"op": "part", "uploadId": ..., "partNumber": N, "contentLength": N,
   "received": N}                      # received: body bytes actually read
  {"op": "complete", "uploadId": ..., "parts": [1, 2, ...]}  # as listed
  {"op": "abort", "uploadId": ...}
"""
import json
import re
import socket
import ssl
import sys
import threading
import urllib.parse

record_lock = threading.Lock()
counter = [0]


def record(path, entry):
    with record_lock:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return (method, target, headers), rest


def respond(conn, status, body=b"", extra=()):
    head = "HTTP/1.1 %s\r\nContent-Length: %d\r\n" % (status, len(body))
    for k, v in extra:
        head += "%s: %s\r\n" % (k, v)
    conn.sendall(head.encode() + b"\r\n" + body)


def serve(conn, record_path):
    buf = b""
    scratch = bytearray(4 << 20)
    view = memoryview(scratch)
    try:
        while True:
            req, buf = read_head(conn, buf)
            if req is None:
                return
            method, target, headers = req
            url = urllib.parse.urlsplit(target)
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            length = int(headers.get("content-length", "0"))
            if headers.get("expect", "").lower() == "100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            # The body: what was read with the head, then straight off the wire.
            body = b""
            received = min(len(buf), length)
            keep = method != "PUT"
            if keep:
                body = buf[:received]
            buf = buf[received:]
            while received < length:
                n = conn.recv_into(view, min(len(scratch), length - received))
                if n == 0:
                    return
                if keep:
                    body += bytes(view[:n])
                received += n
            if method == "POST" and "uploads" in query:
                with record_lock:
                    counter[0] += 1
                    upload_id = "bodyless-%d" % counter[0]
                record(record_path, {"op": "create", "key": url.path, "uploadId": upload_id})
                xml = ("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                       "<UploadId>%s</UploadId></InitiateMultipartUploadResult>" % upload_id)
                respond(conn, "200 OK", xml.encode(), [("Content-Type", "application/xml")])
            elif method == "PUT" and "partNumber" in query:
                n = int(query["partNumber"])
                record(record_path, {"op": "part", "uploadId": query.get("uploadId"),
                                     "partNumber": n, "contentLength": length,
                                     "received": received})
                respond(conn, "200 OK", extra=[("ETag", '"etag-%d"' % n)])
            elif method == "POST" and "uploadId" in query:
                parts = [int(p) for p in re.findall(rb"<PartNumber>(\d+)</PartNumber>", body)]
                record(record_path, {"op": "complete", "uploadId": query["uploadId"],
                                     "parts": parts})
                xml = ("<CompleteMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                       "<ETag>\"done\"</ETag></CompleteMultipartUploadResult>")
                respond(conn, "200 OK", xml.encode(), [("Content-Type", "application/xml")])
            elif method == "GET" and "location" in query:
                xml = ('<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                       "us-east-1</LocationConstraint>")
                respond(conn, "200 OK", xml.encode(), [("Content-Type", "application/xml")])
            elif method == "DELETE" and "uploadId" in query:
                record(record_path, {"op": "abort", "uploadId": query["uploadId"]})
                respond(conn, "204 No Content")
            else:
                sys.stderr.write("bodyless_s3: unexpected %s %s\n" % (method, target))
                respond(conn, "400 Bad Request")
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        conn.close()


def main():
    cert, key, record_path = sys.argv[1:4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print("port", srv.getsockname()[1], flush=True)

    def accept():
        while True:
            try:
                raw, _ = srv.accept()
            except OSError:
                return
            try:
                conn = ctx.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            threading.Thread(target=serve, args=(conn, record_path), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()  # until the test closes it


if __name__ == "__main__":
    main()
