#!/usr/bin/env python3
"""A TLS server presenting the test gateway's certificate (issued for
127.0.0.1 and localhost) on another address, for host-name checks.

  tls_listener.py ENV_FILE ADDRESS RECORD_FILE

Prints the listening port on the first line of standard output. Every
connection attempt appends one line to RECORD_FILE ("ok" when the handshake
completed, else "failed"); a completed handshake is answered 500 and closed.
"""
import os
import socket
import ssl
import sys


def main():
    env = dict(line.strip().partition("=")[::2] for line in open(sys.argv[1]) if "=" in line)
    tls = os.path.join(env["S3GW_DIR"], "tls")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"))
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((sys.argv[2], 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        outcome = "failed"
        try:
            with ctx.wrap_socket(conn, server_side=True) as s:
                outcome = "ok"
                s.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
        except (ssl.SSLError, OSError):
            pass
        with open(sys.argv[3], "a") as f:
            f.write(outcome + "\n")


if __name__ == "__main__":
    main()
