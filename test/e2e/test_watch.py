"""UploadService.WatchUploads end to end: the built wukd (private home) against
the fake platform and the Ceph RADOS Gateway, watched by the grpc++ client
(e2e_file_client, native gRPC over HTTP/2) and by Connect for Node over
gRPC-Web (HTTP/1.1 chunked and HTTP/2). A stream sees every state of an
upload in order; readers that read slowly, or never, hold no upload back and
keep the daemon's memory bounded while 100 uploads run; streams end when
their client goes away and when the daemon gets SIGTERM, whose stop stays
within its 2 s.

Run through CTest (test/e2e/CMakeLists.txt sets the environment), or by hand
as test_control.py says.
"""

import json
import os
import queue
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import e2e_support as s
from test_control import SERVICE, ControlBase
from wukd_harness import repo_root

MiB = 1024 * 1024


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class Watcher:
    """A watch running in a child process that prints a JSON line per message
    and one for the outcome; the lines are collected as they come."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.seen = []
        self.outcome = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout=60):
        item = self.lines.get(timeout=timeout)
        if item is not None:
            if "msg" in item or "message" in item and isinstance(item["message"], dict):
                self.seen.append(item)
            else:
                self.outcome = item
        return item

    def until(self, predicate, timeout=120):
        """Reads until a message satisfies predicate(message); returns it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such message; seen %r" % self.seen[-5:])
            item = self.next(timeout=left)
            if item is None:
                raise AssertionError("the watch ended: %r; seen %r" % (self.outcome, self.seen[-5:]))
            if self.outcome is None and predicate(self.message(item)):
                return self.message(item)

    def finish(self, timeout=30):
        """Reads to the end; returns the outcome line."""
        deadline = time.monotonic() + timeout
        while self.outcome is None:
            item = self.next(timeout=max(deadline - time.monotonic(), 0.1))
            if item is None:
                break
        self.proc.wait(timeout=timeout)
        return self.outcome

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    @staticmethod
    def message(item):
        """The message in the grpc++ form (schema field names)."""
        if "msg" in item:
            return item["msg"]
        m = item["message"]
        u = m.get("upload")
        out = {"synced": m.get("synced", False), "removed": m.get("removed", False)}
        if u is not None:
            out["upload"] = {
                "path": u.get("path", ""),
                "upload_state": u.get("uploadState", "UPLOAD_STATE_UNSPECIFIED"),
                "bytes_sent": u.get("bytesSent", "0"),
                "bytes_total": u.get("bytesTotal", "0"),
                "running": u.get("running", False),
                "error": u.get("error", ""),
            }
        return out


class WatchTest(ControlBase):
    def grpc_watch(self, d, files=(), slow_ms=0, deadline_ms=0):
        w = Watcher([s.Client(d.address).binary, d.address, "watch", str(slow_ms),
                     str(deadline_ms)] + ["files/" + f for f in files])
        self.addCleanup(w.close)
        return w

    def web_watch(self, d, files=(), http="1.1", slow_ms=0, abort_after_ms=None):
        node_dir = os.environ.get("NODE_CLIENT_DIR") or os.path.join(
            repo_root(), "test", "apiserver", "grpcweb-node")
        descriptors = os.environ.get("DESCRIPTOR_SET") or os.path.join(
            repo_root(), "build", "default", "test", "apiserver", "services.binpb")
        cmd = ["node", os.path.join(node_dir, "client.mjs"), "--url", "http://" + d.address,
               "--descriptors", descriptors, "--service", SERVICE, "--method", "watchUploads",
               "--http", http, "--slow-ms", str(slow_ms),
               "--request", json.dumps({"files": ["files/" + f for f in files]})]
        if abort_after_ms is not None:
            cmd += ["--abort-after-ms", str(abort_after_ms)]
        w = Watcher(cmd)
        self.addCleanup(w.close)
        return w

    def streaming_calls(self, d, code):
        return [m for m in s.log_messages(d.log_text())
                if m == "finished streaming call with code " + code]

    def test_a_stream_sees_every_state_of_an_upload_in_order(self):
        self.gw.bucket("e2ewatch")
        size = 40 * MiB + 3  # three parts, slowed: a few seconds of progress
        path, sha = self.file("watch-order.bin", size, seed=60)
        d = self.slow_daemon(rate="16MiB")
        watchers = {"grpc++": self.grpc_watch(d, [path]),
                    "gRPC-Web HTTP/1.1": self.web_watch(d, [path], http="1.1"),
                    "gRPC-Web HTTP/2": self.web_watch(d, [path], http="2")}
        # Never uploaded: nothing to tell but the end of the snapshot.
        for name, w in watchers.items():
            first = w.until(lambda m: True, timeout=30)
            self.assertTrue(first["synced"], (name, first))
            self.assertNotIn("upload", first, name)
        self.assertEqual(s.Client(d.address).upload(path, sha, "storage://e2ewatch/order.bin"),
                         (0, ""))
        for name, w in watchers.items():
            w.until(lambda m: m.get("upload", {}).get("upload_state") == "ACTIVE"
                    and not m["upload"]["running"])
            msgs = [Watcher.message(i) for i in w.seen][1:]
            states = [m["upload"]["upload_state"] for m in msgs]
            # TRANSMITTING while it runs, ACTIVE at the end, nothing else.
            self.assertEqual(states[0], "TRANSMITTING", (name, states))
            self.assertEqual(states[-1], "ACTIVE", (name, states))
            ended = states.index("ACTIVE")
            self.assertEqual(set(states[:ended]), {"TRANSMITTING"}, name)
            self.assertTrue(all(m["upload"]["running"] for m in msgs[:ended]), name)
            sent = [int(m["upload"]["bytes_sent"]) for m in msgs]
            self.assertEqual(sent, sorted(sent), "%s: bytes sent went back" % name)
            self.assertEqual(sent[-1], size, name)
            self.assertTrue([b for b in sent if 0 < b < size], "%s: no progress %r" % (name, sent))
            # Coalesced: a few progress messages a second, not one per chunk.
            seconds = (w.seen[-1]["ms"] - w.seen[1]["ms"]) / 1000.0
            self.assertLessEqual(len(msgs), 6 * seconds + 6, "%s: %d messages in %.1f s"
                                 % (name, len(msgs), seconds))
        # A new watch of the ended upload starts with its entry.
        again = self.grpc_watch(d, [path])
        first = again.until(lambda m: True, timeout=30)
        self.assertEqual(first["upload"]["upload_state"], "ACTIVE")
        self.assertTrue(again.until(lambda m: True, timeout=30)["synced"])
        self.assertObjectIs("e2ewatch", "order.bin", path)

    def test_slow_readers_hold_no_upload_back_and_memory_stays_bounded(self):
        self.gw.bucket("e2ewatchmany")
        files = [self.file("watch-many-%03d.bin" % i, 256 * 1024, seed=100 + i)
                 for i in range(100)]
        d = self.daemon()
        # Every upload, read one message a second over native gRPC.
        slow = self.grpc_watch(d, slow_ms=1000)
        # Over gRPC-Web on HTTP/1.1: a request sent, and nothing read, ever.
        stuck = socket.create_connection(tuple(d.address.rsplit(":", 1)))
        self.addCleanup(stuck.close)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        body = b"\x00" + struct.pack(">I", 0)
        stuck.sendall(b"POST /%s/WatchUploads HTTP/1.1\r\nHost: %s\r\n"
                      b"Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\n"
                      b"Content-Length: %d\r\n\r\n" % (SERVICE.encode(), d.address.encode(),
                                                       len(body)) + body)
        # A Connect reader that takes half a second per message, over HTTP/2.
        lagging = self.web_watch(d, http="2", slow_ms=500)
        time.sleep(1)
        base_rss, base_threads = rss_kib(d.pid), threads_of(d.pid)

        c = s.Client(d.address)
        peak_rss = peak_threads = 0
        for i, (path, sha) in enumerate(files):
            self.assertEqual(c.upload(path, sha, "storage://e2ewatchmany/%03d.bin" % i), (0, ""))
            peak_rss = max(peak_rss, rss_kib(d.pid))
            peak_threads = max(peak_threads, threads_of(d.pid))
        # Every upload ends while the readers are still far behind.
        for path, _ in files:
            c.wait_state(path, "ACTIVE", timeout=120, daemon=d)
            peak_rss = max(peak_rss, rss_kib(d.pid))
        self.assertEqual(slow.proc.poll(), None, "the slow reader is still reading")
        grown = peak_rss - base_rss
        self.assertLess(grown, 64 * 1024, "RSS grew by %d KiB (from %d KiB)" % (grown, base_rss))
        self.assertLess(peak_threads, base_threads + 40, (base_threads, peak_threads))

        # The slow reader is told every final state in the end, coalesced.
        want = {p for p, _ in files}
        done = set()
        slow_fast = self.grpc_watch(d)  # a normal reader sees the same at once
        slow_fast.until(lambda m: m.get("synced"), timeout=60)
        while done != want:
            m = slow.until(lambda m: m.get("upload", {}).get("path") in want
                           and m["upload"]["upload_state"] == "ACTIVE"
                           and not m["upload"]["running"], timeout=300)
            done.add(m["upload"]["path"])
        for w in (slow, lagging):
            self.assertLess(len(w.seen), 100 * 6, "not coalesced: %d messages" % len(w.seen))

    def test_streams_end_when_the_client_goes_away(self):
        d = self.daemon()
        watchers = [self.grpc_watch(d, deadline_ms=800),
                    self.web_watch(d, http="1.1", abort_after_ms=800),
                    self.web_watch(d, http="2", abort_after_ms=800)]
        for w in watchers:
            self.assertTrue(w.until(lambda m: True, timeout=30)["synced"])
        outcomes = [w.finish() for w in watchers]
        self.assertEqual(outcomes[0]["code"], 4, outcomes[0])  # DEADLINE_EXCEEDED, client side
        for o in outcomes[1:]:
            self.assertEqual(o["code"], "Canceled", o)
        # One line per stream, once it ended; no thread stays behind.
        d.wait_for(lambda: len(self.streaming_calls(d, "Canceled")) == 3, timeout=10,
                   what="three streaming calls logged")
        self.assertEqual(s.Client(d.address).progress("/nonexistent")["code"], 2)

    def test_streams_end_when_the_daemon_gets_sigterm(self):
        d = self.daemon()
        watchers = {"grpc++": self.grpc_watch(d),
                    "gRPC-Web HTTP/1.1": self.web_watch(d, http="1.1"),
                    "gRPC-Web HTTP/2": self.web_watch(d, http="2")}
        for w in watchers.values():
            self.assertTrue(w.until(lambda m: True, timeout=30)["synced"])
        start = time.monotonic()
        d.signal(signal.SIGTERM)
        status = d.wait(timeout=10)
        stopped = time.monotonic() - start
        self.assertEqual(status, 0, d.log_text()[-3000:])
        self.assertLess(stopped, 2.0, "the stop took %.2f s" % stopped)
        for name, w in watchers.items():
            o = w.finish()
            code = o["code"]
            self.assertIn(code, (14, "Unavailable"), (name, o))
            self.assertIn("wukd is stopping", o["message"], name)
        self.assertEqual(len(self.streaming_calls(d, "Unavailable")), 3)
        self.assertLogged(d, "info", "gRPC server shutdown gracefully")


if __name__ == "__main__":
    unittest.main()
