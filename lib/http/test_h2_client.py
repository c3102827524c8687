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
  test_h2_client.py unfinished PORT   a POST whose body never comes, then a GET
                                      /echo on the same connection; prints
                                      "unfinished <status>" and "second <status>"
  test_h2_client.py bomb PORT N       N streams whose header blocks each decode
                                      to about 1 MB (one 4 KB field indexed
                                      once, referenced 250 times) and stay
                                      open; prints "reset <count>" and
                                      "status <count>"
  test_h2_client.py park PORT PATH N  a stream window of 0, then N requests for
                                      PATH 50 ms apart; holds on until the
                                      server closes (at most 10 s); prints
                                      "closed <yes|no>"

Test-only; bounded in time, and loopback only.
"""
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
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


def unfinished(port):
    sock, conn = connect(port)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"),
                            (":authority", "127.0.0.1:%d" % port), (":path", "/upload"),
                            ("content-length", "1000")])
    sock.sendall(conn.data_to_send())
    status = "none"
    for ev in events(sock, conn, time.monotonic() + 10):
        if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
            status = dict(ev.headers)[b":status"].decode()
            break
    print("unfinished", status, flush=True)
    sid = request(sock, conn, port, "/echo")
    for ev in events(sock, conn, time.monotonic() + 10):
        if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
            print("second", dict(ev.headers)[b":status"].decode(), flush=True)
            break
    sock.close()


def bomb(port, n):
    sock, conn = connect(port)
    field = ("x-bomb", "a" * 4000)
    for _ in range(int(n)):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"),
                                (":authority", "127.0.0.1:%d" % port), (":path", "/bomb")]
                          + [field] * 250)
    sock.sendall(conn.data_to_send())
    resets, statuses = 0, 0
    for ev in events(sock, conn, time.monotonic() + 3):
        if isinstance(ev, h2.events.StreamReset):
            resets += 1
        elif isinstance(ev, h2.events.ResponseReceived):
            statuses += 1
    print("reset", resets)
    print("status", statuses, flush=True)
    sock.close()


def park(port, path, n):
    sock, conn = connect(port, window=0)
    closed = "no"
    for _ in range(int(n)):
        try:
            request(sock, conn, port, path)
            for ev in events(sock, conn, time.monotonic() + 0.05):
                if isinstance(ev, h2.events.ConnectionTerminated):
                    closed = "yes"
        except (ConnectionError, h2.exceptions.ProtocolError):
            closed = "yes"
        if closed == "yes":
            break
    deadline = time.monotonic() + 10
    while closed == "no" and time.monotonic() < deadline:
        sock.settimeout(0.2)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionError:
            data = b""
        if not data:
            closed = "yes"
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.ConnectionTerminated):
                closed = "yes"
    print("closed", closed, flush=True)
    sock.close()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode in ("reset", "stall"):
        {"reset": reset, "stall": stall}[mode](int(sys.argv[2]), sys.argv[3])
    elif mode == "unfinished":
        unfinished(int(sys.argv[2]))
    elif mode == "bomb":
        bomb(int(sys.argv[2]), sys.argv[3])
    elif mode == "park":
        park(int(sys.argv[2]), sys.argv[3], sys.argv[4])
