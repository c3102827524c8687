#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that can cut every connection on command.

    cut_proxy.py UPSTREAM_HOST UPSTREAM_PORT [CUT_AFTER_BYTES]

Prints "port N" once listening. Commands on standard input, one a line:
  down   close every open connection and refuse new ones (reset at once)
  up     forward again and restart the byte count
  count  print "count N": bytes sent upstream since the last "up"
With CUT_AFTER_BYTES, the proxy goes down by itself once that many bytes
have gone upstream in total, printing "cut". Bytes are forwarded as they
are (TLS passes through untouched).
"""
import socket
import sys
import threading

lock = threading.Lock()
conns = set()
state = {"down": False, "sent": 0, "cut_after": None}


def close_all():
    # shutdown() first: close() alone leaves a socket that another thread is
    # blocked on open, and the peer would never notice.
    for c in list(conns):
        try:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            c.close()
        except OSError:
            pass
    conns.clear()


def go_down():
    with lock:
        state["down"] = True
        close_all()


def pump(src, dst, upstream):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if upstream:
                with lock:
                    if state["down"]:
                        break
                    state["sent"] += len(data)
                    over = state["cut_after"] is not None and state["sent"] >= state["cut_after"]
                if over:
                    print("cut", flush=True)
                    state["cut_after"] = None
                    go_down()
                    break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(listener, host, port):
    while True:
        client, _ = listener.accept()
        with lock:
            down = state["down"]
        if down:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            client.close()
            continue
        try:
            upstream = socket.create_connection((host, port))
        except OSError:
            client.close()
            continue
        with lock:
            conns.update((client, upstream))
        threading.Thread(target=pump, args=(client, upstream, True), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client, False), daemon=True).start()


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) > 3:
        state["cut_after"] = int(sys.argv[3])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("port", listener.getsockname()[1], flush=True)
    threading.Thread(target=serve, args=(listener, host, port), daemon=True).start()
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "down":
            go_down()
        elif cmd == "up":
            with lock:
                state["down"] = False
                state["sent"] = 0
        elif cmd == "count":
            with lock:
                print("count", state["sent"], flush=True)
        print("ok", cmd, flush=True)


if __name__ == "__main__":
    main()
