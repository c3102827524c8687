#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that can slow connections down and cut them on
command.

    cut_proxy.py UPSTREAM_HOST UPSTREAM_PORT [CUT_AFTER_BYTES] [--rate BYTES_PER_SECOND]
                 [--small-after-cut BYTES]

Prints "port N" once listening. Commands on standard input, one a line:
  down    close every open connection and refuse new ones (reset at once)
  cutone  reset the one open connection that has sent the most bytes
          upstream, and refuse new connections; the others carry on
  up      forward again and restart the byte count
  count   print "count N": bytes sent upstream since the last "up"
  conns   print "conns N": connections open now
With CUT_AFTER_BYTES, the proxy goes down by itself once that many bytes
have gone upstream in total, printing "cut"; with --small-after-cut it
instead resets the open connections and from then on lets through only
connections that send at most BYTES upstream (small requests pass, part
uploads never do). With --rate, each connection sends at most that many
bytes a second upstream. Bytes are forwarded as they
are (TLS passes through untouched).
"""
import socket
import sys
import threading
import time

lock = threading.Lock()
# client socket -> [upstream socket, bytes sent upstream]
conns = {}
state = {"down": False, "refuse": False, "sent": 0, "cut_after": None, "rate": None,
         "small_after_cut": None, "limit": None}


def reset(sock):
    # shutdown() first: close() alone leaves a socket that another thread is
    # blocked on open, and the peer would never notice.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def go_down():
    with lock:
        state["down"] = True
        for client, (upstream, _) in list(conns.items()):
            reset(client)
            reset(upstream)
        conns.clear()


def go_small():
    with lock:
        state["limit"] = state["small_after_cut"]
        for client, (upstream, _) in list(conns.items()):
            reset(client)
            reset(upstream)
        conns.clear()


def cut_one():
    with lock:
        state["refuse"] = True
        if not conns:
            return
        client = max(conns, key=lambda c: conns[c][1])
        upstream, _ = conns.pop(client)
        reset(client)
        reset(upstream)


def pump(src, dst, upstream, client):
    try:
        while True:
            data = src.recv(16384 if state["rate"] else 65536)
            if not data:
                break
            if upstream:
                with lock:
                    if state["down"] or client not in conns:
                        break
                    state["sent"] += len(data)
                    conns[client][1] += len(data)
                    over = state["cut_after"] is not None and state["sent"] >= state["cut_after"]
                    too_big = state["limit"] is not None and conns[client][1] > state["limit"]
                if too_big:
                    with lock:
                        conns.pop(client, None)
                    reset(client)
                    reset(dst)
                    break
                if over:
                    print("cut", flush=True)
                    state["cut_after"] = None
                    if state["small_after_cut"] is not None:
                        go_small()
                    else:
                        go_down()
                    break
                if state["rate"]:
                    # Paced chunk by chunk: an idle spell earns no burst.
                    time.sleep(len(data) / state["rate"])
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with lock:
            conns.pop(client, None)


def serve(listener, host, port):
    while True:
        client, _ = listener.accept()
        with lock:
            refused = state["down"] or state["refuse"]
        if refused:
            reset(client)
            continue
        try:
            upstream = socket.create_connection((host, port))
        except OSError:
            client.close()
            continue
        with lock:
            conns[client] = [upstream, 0]
        threading.Thread(target=pump, args=(client, upstream, True, client), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client, False, client), daemon=True).start()


def main():
    args = sys.argv[1:]
    for flag in ("--rate", "--small-after-cut"):
        if flag in args:
            i = args.index(flag)
            state[flag[2:].replace("-", "_")] = int(args[i + 1])
            del args[i:i + 2]
    host, port = args[0], int(args[1])
    if len(args) > 2:
        state["cut_after"] = int(args[2])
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
        elif cmd == "cutone":
            cut_one()
        elif cmd == "up":
            with lock:
                state["down"] = False
                state["refuse"] = False
                state["limit"] = None
                state["sent"] = 0
        elif cmd == "count":
            with lock:
                print("count", state["sent"], flush=True)
        elif cmd == "conns":
            with lock:
                print("conns", len(conns), flush=True)
        print("ok", cmd, flush=True)


if __name__ == "__main__":
    main()
