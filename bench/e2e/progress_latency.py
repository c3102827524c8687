#!/usr/bin/env python3
"""ProgressUploadFile latency over native gRPC (grpc++ client, one channel,
sequential calls), idle and while four 1 GiB UploadFile calls hash and
upload, in the same run against the same daemon.
Target: p99 under load <= 2 x idle p99.

    bench/e2e/progress_latency.py [--build build/default] [--size-mib 1024]
                                  [--uploads 4] [--idle-calls 2000]

Uses the gateway named by S3GW_ENV (its env file) when set, else starts one
for the run. The daemon runs with a private home (test/harness), the
platform is the fake one (test/fake-platform, Node packages installed by the
build's fake_platform_npm_ci test or by its start.sh).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(SRC, "test", "harness"), os.path.join(SRC, "test", "e2e")]


def percentile(values, q):
    v = sorted(values)
    if not v:
        return float("nan")
    k = min(len(v) - 1, max(0, int(round(q / 100.0 * (len(v) - 1)))))
    return v[k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "default"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--uploads", type=int, default=4)
    ap.add_argument("--idle-calls", type=int, default=2000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("WUKD_BINARY", os.path.join(build, "cmd", "wukd", "wukd"))
    os.environ.setdefault("E2E_CLIENT", os.path.join(build, "test", "e2e", "e2e_file_client"))
    fake_dir = os.path.join(build, "test", "fake-platform", "node")
    if not os.path.isdir(os.path.join(fake_dir, "node_modules")):
        fake_dir = os.path.join(SRC, "test", "fake-platform")
        if not os.path.isdir(os.path.join(fake_dir, "node_modules")):
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                           cwd=fake_dir, check=True)
    os.environ["FAKE_PLATFORM_DIR"] = fake_dir

    work = tempfile.mkdtemp(prefix="wukd-e2e-bench-")
    gw_dir = None
    if not os.environ.get("S3GW_ENV"):
        gw_dir = os.path.join(work, "gw")
        # Room for the four objects: the memory store refuses writes when full.
        env = dict(os.environ)
        env.setdefault("S3GW_MEMSTORE_BYTES", str((args.uploads * args.size_mib + 2048) << 20))
        subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-start.sh"), gw_dir], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        os.environ["S3GW_ENV"] = os.path.join(gw_dir, "env")

    import e2e_support as s

    platform = daemon = None
    try:
        gw = s.Gateway()
        bucket = gw.bucket("e2ebench")
        platform = s.FakePlatform(s.ok_platform_config(gw))
        daemon = s.start_daemon(platform.url, gw)
        c = s.Client(daemon.address)
        data = os.path.join(work, "data")
        os.makedirs(data)
        probe = os.path.join(data, "probe.bin")
        s.make_file(probe, 16, seed=0)
        big = []
        for i in range(args.uploads):
            p = os.path.join(data, "big%d.bin" % i)
            big.append((p, s.make_file(p, args.size_mib * 1024 * 1024, seed=1 + i)))

        def latency(count):
            r = c._run("latency", "files/" + probe, count, timeout=3600)
            return r["micros"], r["errors"]

        latency(200)  # warm-up: channel, connection, daemon threads
        idle, idle_err = latency(args.idle_calls)

        results = [None] * len(big)

        def upload(i):
            p, sha = big[i]
            results[i] = c.upload(p, sha, "storage://e2ebench/big%d.bin" % i, "big%d.bin" % i)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(big))]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        last_progress, last_change = None, time.monotonic()
        loaded, load_err = [], 0
        # Split by phase: UploadFile calls still hashing, or uploads running.
        phase = {"hashing": [], "uploading": []}
        while True:
            hashing = any(t.is_alive() for t in threads)
            m, e = latency(200)
            loaded += m
            load_err += e
            phase["hashing" if hashing else "uploading"] += m
            answers = [c.progress(p) for p, _ in big]
            states = [a["state"] for a in answers]
            now = [a["percentage"] for a in answers]
            if now != last_progress:
                last_progress, last_change = now, time.monotonic()
            elif time.monotonic() - last_change > 120:
                raise SystemExit("uploads stalled at %r (is the object store full?)" % now)
            if all(st in ("ACTIVE", "FAILED") for st in states) and not any(
                    t.is_alive() for t in threads):
                break
        elapsed = time.monotonic() - t0
        for t in threads:
            t.join()

        p50i, p99i = percentile(idle, 50), percentile(idle, 99)
        p50l, p99l = percentile(loaded, 50), percentile(loaded, 99)
        ratio = p99l / p99i if p99i else float("inf")
        report = {
            "idle": {"calls": len(idle), "errors": idle_err, "p50_us": p50i, "p99_us": p99i},
            "load": {"calls": len(loaded), "errors": load_err, "p50_us": p50l, "p99_us": p99l},
            "load_by_phase": {k: {"calls": len(v), "p50_us": percentile(v, 50),
                                  "p99_us": percentile(v, 99)} for k, v in phase.items()},
            "uploads": {"count": len(big), "size_mib": args.size_mib, "states": states,
                        "UploadFile": results, "seconds": round(elapsed, 1)},
            "p99_load_over_idle": round(ratio, 2),
            "target": "p99 under load <= 2 x idle p99",
            "met": ratio <= 2.0 and states == ["ACTIVE"] * len(big),
        }
        print(json.dumps(report))
        print("reproduce: %s %s" % (sys.executable, " ".join(sys.argv)))
        for i in range(len(big)):
            try:
                gw.s3.delete_object(Bucket=bucket, Key="big%d.bin" % i)
            except Exception:
                pass
    finally:
        if daemon:
            daemon.close()
        if platform:
            platform.stop()
        if gw_dir:
            subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-stop.sh"), gw_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
