#!/usr/bin/env python3
"""ProgressUploadFile latency over native gRPC, idle and while four 256 MiB
files upload, beside a minimal grpc++ server's GetVersion at the same
moments under the same load.

One grpc++ client (bench/perf/api_probe, one channel per server, calls one
after another) runs rounds of three calls, each timed alone: the daemon's
ProgressUploadFile of the first uploading file, the daemon's GetVersion, and
GetVersion of bench/rpc/grpcpp_version_server. So the anchor is sampled in
the same rounds as the daemon, under the same load on the same machine. The
handler's own share of a poll is the grpc.time_ms of the daemon's per-call
log line. Idle:
the same rounds before the uploads start. Load: from the four concurrent
UploadFile calls (hashing) until all four are ACTIVE (uploading), reported
whole and by phase.

    bench/e2e/progress_latency.py [--runs 3] [--size-mib 256] [--uploads 4]
                                  [--idle-seconds 3] [--perf-dir DIR]
                                  [--wukd PATH] [--build DIR]

Uses the gateway named by S3GW_ENV (its env file) when set, else starts one
for the run; the platform is the fake one (test/fake-platform). Objects are
deleted and the gateway's garbage collected between runs.
"""

import argparse
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "perf"))
import benchlib as b  # noqa: E402

SERIES = (("progress_us", "daemon ProgressUploadFile"), ("version_us", "daemon GetVersion"),
          ("ref_us", "grpc++ GetVersion"))


def start_reference(binary):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    proc = subprocess.Popen([binary, str(port)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    proc.stdout.readline()  # "listening on ..."
    return proc, "127.0.0.1:%d" % port


def stats(samples, t, lo, hi):
    """p50 and p99 (microseconds) of the samples whose round started in [lo, hi)."""
    v = [x for x, ts in zip(samples, t) if lo <= ts < hi]
    return {"calls": len(v), "p50": b.percentile(v, 50), "p99": b.percentile(v, 99)}


def one_run(stack, args, files, bucket, ref_address, perf_out=None):
    d = stack.start_daemon()
    probe = b.Probe(args.probe, d.address)
    poll = files[0][0]
    warm = probe.latency(poll, ref_address, 1.0)  # channels, connections, daemon threads
    warm = b.finish_latency(warm)
    idle = b.finish_latency(probe.latency(poll, ref_address, args.idle_seconds))

    listfile = os.path.join(stack.work, "uploads.list")
    b.write_list(listfile, [(p, sha, bucket, os.path.basename(p)) for p, sha in files])
    load_proc = probe.latency(poll, ref_address, 3600)
    time.sleep(0.2)
    results = [None] * len(files)

    def upload(i):
        p, sha = files[i]
        results[i] = probe.upload(p, sha, bucket, os.path.basename(p))

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(files))]
    with b.PerfRecord(d.pid, perf_out, off_cpu=True):
        t_start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        t_hashed = time.monotonic()
        waited = probe.wait(listfile, interval_ms=100)
    t_end = waited["end"]
    load = b.stop_latency(load_proc)
    if any(r["code"] != 0 for r in results) or waited["states"] != {
            "ACTIVE": len(files)}:
        raise SystemExit("uploads did not all succeed: %r %r" % (results, waited))
    handler = handler_times(d.log_text())
    stack.stop_daemon()
    stack.empty_bucket(bucket)

    out = {"idle": {}, "load": {}, "hashing": {}, "uploading": {},
           "errors": idle["errors"] + load["errors"], "upload_seconds": t_end - t_start}
    for key, _ in SERIES:
        out["idle"][key] = stats(idle[key], idle["t"], 0, float("inf"))
        out["load"][key] = stats(load[key], load["t"], t_start, t_end)
        out["hashing"][key] = stats(load[key], load["t"], t_start, t_hashed)
        out["uploading"][key] = stats(load[key], load["t"], t_hashed, t_end)
    # The handler's own time (grpc.time_ms of the per-call log line), in the
    # order of the calls: warm-up and idle rounds first, then the load.
    before = len(warm["progress_us"]) + len(idle["progress_us"])
    idle_h, load_h = handler[len(warm["progress_us"]):before], handler[before:]
    out["handler"] = {"idle": {"calls": len(idle_h), "p50": b.percentile(idle_h, 50),
                               "p99": b.percentile(idle_h, 99)},
                      "load": {"calls": len(load_h), "p50": b.percentile(load_h, 50),
                               "p99": b.percentile(load_h, 99)}}
    return out


def handler_times(log_text):
    """Microseconds of each ProgressUploadFile call as the daemon logged it."""
    out = []
    for line in log_text.splitlines():
        if "grpc.method=ProgressUploadFile" in line:
            m = re.search(r"grpc\.time_ms=([0-9.e+-]+)", line)
            if m:
                out.append(float(m.group(1)) * 1000)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    b.add_common_args(ap)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--uploads", type=int, default=4)
    ap.add_argument("--idle-seconds", type=float, default=3.0)
    ap.add_argument("--perf-dir", help="perf record the daemon under load in the last run here "
                    "(poll.perf.data, with the scheduler switches for off-CPU time)")
    args = b.resolve(ap.parse_args())
    if not os.access(args.reference, os.X_OK):
        raise SystemExit("missing %s: build first" % args.reference)
    b.print_header("poll latency: ProgressUploadFile idle and under %d x %d MiB uploads, beside "
                   "a grpc++ server" % (args.uploads, args.size_mib), args)
    size = args.size_mib * b.MiB
    files = []
    runs = []
    ref = None
    try:
        for i in range(args.uploads):
            p = os.path.join(args.work, "wukd-bench-poll-%d-%dm.bin" % (i, args.size_mib))
            files.append((p, b.make_file(p, size, seed=100 + i)))
        memstore = (args.uploads * args.size_mib + 1024) * b.MiB
        with b.Stack(args, memstore_bytes=max(memstore, 2 * b.GiB)) as stack:
            bucket = stack.bucket("benchpoll")
            ref, ref_address = start_reference(args.reference)
            for i in range(args.runs):
                perf = None
                if args.perf_dir and i == args.runs - 1:
                    os.makedirs(args.perf_dir, exist_ok=True)
                    perf = os.path.join(os.path.abspath(args.perf_dir), "poll.perf.data")
                runs.append(one_run(stack, args, files, bucket, ref_address, perf))
    finally:
        if ref:
            ref.terminate()
            ref.wait()
        for p, _ in files:
            for f in (p, p + ".sha256"):
                if os.path.exists(f):
                    os.remove(f)

    med = lambda phase, key, q: b.median([r[phase][key][q] for r in runs])  # noqa: E731
    print("microseconds, medians of %d runs (each run: p50 and p99 of its calls)" % len(runs))
    print("  %-26s %-10s %8s %8s %8s" % ("series", "phase", "calls", "p50", "p99"))
    for phase in ("idle", "load", "hashing", "uploading"):
        for key, label in SERIES:
            print("  %-26s %-10s %8d %8.0f %8.0f" % (
                label, phase, b.median([r[phase][key]["calls"] for r in runs]),
                med(phase, key, "p50"), med(phase, key, "p99")))
    for phase in ("idle", "load"):
        print("  %-26s %-10s %8d %8.0f %8.0f" % (
            "  its handler (log line)", phase,
            b.median([r["handler"][phase]["calls"] for r in runs]),
            b.median([r["handler"][phase]["p50"] for r in runs]),
            b.median([r["handler"][phase]["p99"] for r in runs])))
    ratio = [r["load"]["progress_us"]["p99"] / r["load"]["ref_us"]["p99"] for r in runs]
    print("ProgressUploadFile p99 under load / grpc++ GetVersion p99 under load: %s "
          "(target <= 1.0)" % b.fmt_range(ratio, "", 2))
    print("ProgressUploadFile p99 under load / its idle p99: %s" % b.fmt_range(
        [r["load"]["progress_us"]["p99"] / r["idle"]["progress_us"]["p99"] for r in runs]))
    print("uploads: call start to all ACTIVE %s; failed calls %d" % (
        b.fmt_range([r["upload_seconds"] for r in runs], " s"), sum(r["errors"] for r in runs)))
    print("load at end %s" % b.loadavg())
    print(b.reproduce_line())
    if args.json:
        print("JSON " + json.dumps({"poll": runs}))


if __name__ == "__main__":
    main()
