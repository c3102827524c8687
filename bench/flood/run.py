#!/usr/bin/env python3
"""The daemon under a local flood, from one client: thousands of idle
connections (silent, HTTP/1.1 between requests, HTTP/2 without a stream,
reopened as the daemon closes them for room) plus hundreds of UploadFile calls
in flight that hash a large file each (a wrong digest on purpose: every call
ends after hashing, nothing is uploaded, so no object store is needed), while
a well-behaved client times GetVersion and ProgressUploadFile on its own
channel. Prints its p99 under the flood beside its idle p99 of the same run
(target: within 10x), the daemon's resident memory and thread count sampled
from /proc, and the calls after the flood.

    bench/flood/run.py [--build build/default] [--idle 4000] [--uploads 300]
                       [--size-mib 256] [--seconds 10] [--samples 2000]
    bench/flood/run.py --check ...   # the short form the slow test runs:
                                     # behaviour only (served during and after,
                                     # threads bounded), never timings

The daemon runs with a private home (test/harness) against the fake platform
(test/fake-platform; its Node packages come from the build's
fake_platform_npm_ci test or are installed here).
"""

import argparse
import os
import resource
import subprocess
import sys
import shutil
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(SRC, "test", "harness"), os.path.join(SRC, "test", "e2e")]


def fake_platform_dir(build):
    d = os.environ.get("FAKE_PLATFORM_DIR") or os.path.join(build, "test", "fake-platform", "node")
    if os.path.isdir(os.path.join(d, "node_modules")):
        return d
    d = os.path.join(SRC, "test", "fake-platform")
    if not os.path.isdir(os.path.join(d, "node_modules")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=d,
                       check=True)
    return d


def run_probe(client, address, probe_file, **kw):
    """Runs the flood client's probe against the daemon at `address`: its
    "name value" lines as a dict of floats."""
    cmd = [client, "probe", "--address", address, "--file", probe_file]
    for k, v in kw.items():
        cmd += ["--" + k, str(v)]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, timeout=600).stdout
    return dict((k, float(v)) for k, _, v in (line.partition(" ") for line in out.splitlines()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "default"))
    ap.add_argument("--idle", type=int, default=4000)
    ap.add_argument("--uploads", type=int, default=300)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("WUKD_BINARY", os.path.join(build, "cmd", "wukd", "wukd"))
    os.environ["FAKE_PLATFORM_DIR"] = fake_platform_dir(build)
    client = os.path.join(build, "bench", "flood", "flood_client")
    if not os.access(client, os.X_OK):
        sys.exit("missing %s: build first (cmake --build --preset default)" % client)

    import e2e_support as s
    from wukd_harness import Daemon

    work = tempfile.mkdtemp(prefix="wukd-flood-")
    platform = daemon = None
    try:
        # One sparse file of the size, a hard link per call in flight: every
        # path is its own upload, the bytes hashed come from memory.
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            f.truncate(args.size_mib << 20)
        files = os.path.join(work, "paths")  # not "files/": the service strips that from names
        os.makedirs(files)
        for i in range(args.uploads):
            os.link(big, os.path.join(files, "f%04d.bin" % i))

        platform = s.FakePlatform({
            "securityToken": {"accessKeyId": "AKIDFLOOD", "accessKeySecret": "flood-secret",
                              "sessionToken": s.SESSION_TOKEN},
            "warehouse": {"storage": {"endpoint": "127.0.0.1:9", "region": "us-east-1"}},
            "mode": "ok",
        })
        daemon = Daemon(env={"WUKD_PLATFORM_ENDPOINT": platform.url,
                             "WUKD_PLATFORM_ACCESSTOKEN": s.make_token(),
                             "WUK_PLATFORM_ACCESSTOKEN": None, "WUK_DEBUG": None})
        # Started with a low soft limit on descriptors: the daemon raises it
        # to the hard limit itself.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
        try:
            daemon.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        daemon.wait_port(timeout=20)
        limits = open("/proc/%d/limits" % daemon.pid).read()
        nofile = [l for l in limits.splitlines() if l.startswith("Max open files")][0].split()

        def probe(**kw):
            return run_probe(client, daemon.address, probe_file, **kw)

        samples = []
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                status = open("/proc/%d/status" % daemon.pid).read()
                fields = dict(l.split(":", 1) for l in status.splitlines() if ":" in l)
                samples.append((int(fields["VmRSS"].split()[0]), int(fields["Threads"])))
                sampling.wait(0.1)

        probe_file = os.path.join(files, sorted(os.listdir(files))[0])
        rss_idle, threads_idle = (lambda f: (int(f["VmRSS"].split()[0]), int(f["Threads"])))(
            dict(l.split(":", 1) for l in open("/proc/%d/status" % daemon.pid).read().splitlines()
                 if ":" in l))
        idle = probe(count=args.samples)
        sampler = threading.Thread(target=sample)
        sampler.start()
        flood = subprocess.Popen(
            [client, "flood", "--address", daemon.address, "--files", files, "--idle",
             str(args.idle), "--uploads", str(args.uploads), "--seconds", str(args.seconds + 2)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1)  # the flood fills up
        loaded = probe(seconds=args.seconds)
        flood_out, flood_err = flood.communicate(timeout=600)
        sampling.set()
        sampler.join()
        after = probe(count=args.samples)
        figures = {}
        for line in flood_out.splitlines():
            k, _, v = line.partition(" ")
            figures[k] = float(v)
        for name, f in (("idle", idle), ("flood", loaded), ("after", after)):
            for k, v in f.items():
                figures[name + "_" + k] = v
        figures["rss_idle_kib"] = rss_idle
        figures["threads_idle"] = threads_idle
        figures["rss_peak_kib"] = max(r for r, _ in samples)
        figures["threads_peak"] = max(t for _, t in samples)
        figures["rss_after_kib"], figures["threads_after"] = samples[-1]
        for k in sorted(figures):
            print("%s %g" % (k, figures[k]))
        if flood_err:
            sys.stderr.write(flood_err[-2000:])
        alive = daemon.running()
        print("daemon_open_files_limit %s %s" % (nofile[3], nofile[4]))

        if flood.returncode != 0 or "idle_getversion_p99_us" not in figures:
            sys.exit("flood client failed (status %d)" % flood.returncode)
        idle_p99 = figures["idle_getversion_p99_us"]
        flood_p99 = figures["flood_getversion_p99_us"]
        nproc = os.cpu_count() or 2
        # Network threads, the three call lanes at their caps (quick, UploadFile,
        # CancelUpload), and the rest of the daemon (main, run loop, signal
        # watcher, store, progress consumer).
        thread_bound = 2 + 32 + min(16, max(2, nproc // 2)) + 4 + 16
        print()
        print("GetVersion p99: idle %.0f us, under the flood %.0f us: %.1fx (target <= 10x)"
              % (idle_p99, flood_p99, flood_p99 / idle_p99))
        print("ProgressUploadFile p99: idle %.0f us, under the flood %.0f us: %.1fx"
              % (figures["idle_progress_p99_us"], figures["flood_progress_p99_us"],
                 figures["flood_progress_p99_us"] / figures["idle_progress_p99_us"]))
        print("RSS: idle %.1f MiB, peak %.1f MiB, after %.1f MiB"
              % (figures["rss_idle_kib"] / 1024, figures["rss_peak_kib"] / 1024,
                 figures["rss_after_kib"] / 1024))
        print("threads: idle %d, peak %d (bound %d), after %d"
              % (figures["threads_idle"], figures["threads_peak"], thread_bound,
                 figures["threads_after"]))
        print("after the flood: GetVersion p99 %.0f us, failures %d"
              % (figures["after_getversion_p99_us"], figures["after_failures"]))
        print("reproduce: %s --build %s --idle %d --uploads %d --size-mib %d --seconds %d"
              % (os.path.relpath(os.path.abspath(__file__), os.getcwd()), build, args.idle,
                 args.uploads, args.size_mib, args.seconds))

        if args.check:
            problems = []
            if figures["flood_failures"] or figures["after_failures"]:
                problems.append("a well-behaved call failed")
            if figures["flood_getversion_calls"] == 0 or figures["after_getversion_calls"] == 0:
                problems.append("no well-behaved call was served")
            if figures["threads_peak"] > thread_bound:
                problems.append("threads past the bound")
            if figures.get("uploads_status_2", 0) == 0:
                problems.append("no UploadFile call was hashed to its end")
            if not alive:
                problems.append("the daemon died")
            if nofile[3] != nofile[4]:
                problems.append("the descriptor soft limit was not raised to the hard limit")
            if problems:
                sys.exit("flood check failed: " + "; ".join(problems))
            print("flood check passed")
    finally:
        if daemon:
            daemon.close()
        if platform:
            platform.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
