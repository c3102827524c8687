#!/usr/bin/python3
"""The upload list with years of records: ListUploads' answer, its time, the
daemon's memory under 32 concurrent lists and the status page's load, with
COUNT ended uploads in the store (records_gen, the daemon's key format).

    sudo bench/records/list_bench.py [--runs 3] [--count 100000] [BINARY_DIR]

BINARY_DIR (default build/default) gives cmd/wukd/wukd, so an older build
can be measured the same way; the tools (records_gen, the descriptor set, the
browser driver) always come from --tools (default build/default). Needs root
(private home, as the process tests) and Debian's python3-grpcio.

Figures, medians of --runs, each beside its anchor of the same run:
- the first ListUploads of a default grpcio client (4 MiB limit): answered or
  refused, its bytes and time; anchor: GetVersion in the same client;
- the whole list: every page (or the one answer of a daemon that does not
  page, read with the limit raised), uploads and time;
- 32 concurrent clients each asking the same first ListUploads, and each
  walking 20 pages of 1000: the daemon's peak RSS; anchor: its RSS at rest;
- the status page in headless Chromium: time from navigation to its first
  100 rows; anchor: the same page with an empty store.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(ROOT, "test", "harness"), os.path.join(ROOT, "test", "records"),
                os.path.join(ROOT, "test", "statuspage")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary_dir", nargs="?", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--tools", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--no-browser", action="store_true")
    a = ap.parse_args()
    os.environ["RECORDS_GEN"] = os.path.join(a.tools, "tools", "records_gen", "records_gen")
    os.environ["DESCRIPTOR_SET"] = os.path.join(a.tools, "test", "statuspage", "upload.binpb")
    os.environ["BROWSER_DIR"] = os.path.join(a.tools, "test", "statuspage", "node", "browser")
    binary = os.path.join(a.binary_dir, "cmd", "wukd", "wukd")

    import grpc
    import records_support as r
    from wukd_harness import Daemon

    print("command: %s" % " ".join([sys.argv[0]] + sys.argv[1:]))
    print("wukd: %s, %d records, %d runs" % (binary, a.count, a.runs))
    print("load at start: %s" % open("/proc/loadavg").read().strip())
    rows = {}

    def note(name, value):
        rows.setdefault(name, []).append(value)

    for run in range(a.runs):
        d = Daemon(binary=binary)
        try:
            r.generate(d, a.count)
            t0 = time.monotonic()
            d.start()
            d.wait_port(timeout=300)
            note("start to port (s)", time.monotonic() - t0)
            client = r.Client(d.address)
            get_version = client.channel.unary_unary(
                "/veltora.wukd.v1alpha1.services.VersionService/GetVersion",
                request_serializer=lambda _: b"", response_deserializer=lambda b: b)
            t0 = time.monotonic()
            get_version(None, timeout=30)
            note("GetVersion, anchor (ms)", 1000 * (time.monotonic() - t0))

            t0 = time.monotonic()
            try:
                first = client.page()
                note("first ListUploads, default client (ms)", 1000 * (time.monotonic() - t0))
                note("first ListUploads: uploads", len(first.uploads))
                note("first ListUploads: bytes", first.ByteSize())
                pages = True
            except grpc.RpcError as e:
                note("first ListUploads, default client (ms)", 1000 * (time.monotonic() - t0))
                print("run %d: default client: %s: %s" % (run + 1, e.code(), e.details()))
                pages = False
            big = r.Client(d.address, max_receive=1 << 30)
            t0 = time.monotonic()
            if pages:
                uploads, n = client.walk()
            else:
                whole = big.page(timeout=300)
                uploads, n = whole.uploads, 1
                note("the one answer: bytes", whole.ByteSize())
            note("whole list (s)", time.monotonic() - t0)
            note("whole list: uploads", len(uploads))
            note("whole list: calls", n)

            rest, _ = r.rss_kib(d.pid)
            note("RSS at rest, anchor (MiB)", rest / 1024)
            # A daemon that answers whole needs the limit raised to answer at all.
            clients = [r.Client(d.address, max_receive=None if pages else 1 << 30)
                       for _ in range(32)]
            sampler = r.RssSampler(d.pid)
            t0 = time.monotonic()
            r.concurrently(32, lambda i: len(clients[i].page(timeout=600).uploads))
            note("32 concurrent first ListUploads (s)", time.monotonic() - t0)
            note("32 concurrent first ListUploads: peak RSS (MiB)", sampler.stop() / 1024)
            if pages:
                sampler = r.RssSampler(d.pid)

                def walk(i):
                    token = ""
                    for _ in range(20):
                        token = clients[i].page(page_size=1000, page_token=token).next_page_token
                t0 = time.monotonic()
                r.concurrently(32, walk)
                note("32 concurrent walks of 20 pages of 1000 (s)", time.monotonic() - t0)
                note("32 concurrent walks: peak RSS (MiB)", sampler.stop() / 1024)
            for c in clients + [client, big]:
                c.close()

            if not a.no_browser:
                from support import Browser
                b = Browser()
                try:
                    url = "http://%s/" % d.address
                    ms = b.do(op="load", name="p%d" % run, url=url, rows=100,
                              timeout=300000)["ms"]
                    note("status page: first 100 rows (ms)", ms)
                finally:
                    b.close()
        finally:
            d.close()
        if not a.no_browser:
            e = Daemon(binary=binary)
            try:
                e.start()
                e.wait_port(timeout=60)
                from support import Browser
                b = Browser()
                try:
                    url = "http://%s/" % e.address
                    ms = b.do(op="load", name="e", url=url, rows=0)["ms"]
                    note("status page, empty store, anchor (ms)", ms)
                finally:
                    b.close()
            finally:
                e.close()

    print("load at end: %s" % open("/proc/loadavg").read().strip())
    print()
    print("| figure | median | runs |")
    print("|---|---|---|")
    for name, values in rows.items():
        med = statistics.median(values)
        shown = ("%.0f" % med) if med >= 100 else ("%.3g" % med)
        print("| %s | %s | %s |" % (name, shown, ", ".join("%.4g" % v for v in values)))


if __name__ == "__main__":
    main()
