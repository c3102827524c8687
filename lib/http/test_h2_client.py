#!/usr/bin/python3
"""An HTTP/2 client (python3-h2) for what curl and nghttp cannot be told to do.

  test_h2_client.py reset PORT PATH   reads the first DATA of PATH, resets the
                                      stream (CANCEL), waits 2 s on the open
                                      connection, then asks for /echo on it;
                                      prints "reset" and "second <status>"
  test_h2_client.py stall PORT PATH   announces a stream window of 0, sends
                                      the request and holds the connection for
                                      3 s without reading any body; prints
                                      "headers <status>" and "data <bytes>"

Test-only; bounded in time, and loopback only.
"""
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


def connect(port, window=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    if window is not None:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    sock.sendall(conn.data_to_send())
    return sock, conn


def request(sock, conn, port, path):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"),
                            (":authority", "127.0.0.1:%d" % port), (":path", path)],
                      end_stream=True)
    sock.sendall(conn.data_to_send())
    return sid


def events(sock, conn, until):
    """Yields events until the time `until` (a monotonic clock value)."""
    while time.monotonic() < until:
        sock.settimeout(max(0.05, until - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return
        if not data:
            return
        for ev in conn.receive_data(data):
            yield ev
        out = conn.data_to_send()
        if out:
            sock.sendall(out)


def reset(port, path):
    sock, conn = connect(port)
    sid = request(sock, conn, port, path)
    for ev in events(sock, conn, time.monotonic() + 10):
        if isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
            conn.reset_stream(sid, error_code=8)  # CANCEL
            sock.sendall(conn.data_to_send())
            print("reset", flush=True)
            break
    for _ in events(sock, conn, time.monotonic() + 2):
        pass
    sid = request(sock, conn, port, "/echo")
    for ev in events(sock, conn, time.monotonic() + 10):
        if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
            print("second", dict(ev.headers)[b":status"].decode(), flush=True)
            break
    sock.close()


def stall(port, path):
    sock, conn = connect(port, window=0)
    sid = request(sock, conn, port, path)
    status, received = "none", 0
    for ev in events(sock, conn, time.monotonic() + 3):
        if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
            status = dict(ev.headers)[b":status"].decode()
        elif isinstance(ev, h2.events.DataReceived):
            received += len(ev.data)
    print("headers", status)
    print("data", received, flush=True)
    sock.close()


if __name__ == "__main__":
    {"reset": reset, "stall": stall}[sys.argv[1]](int(sys.argv[2]), sys.argv[3])
