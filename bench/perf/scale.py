#!/usr/bin/env python3
"""Scale curves of the daemon, each beside the same work done by a plain
client in the same run.

Large files: N files of 256 MiB (N = 1, 4, 16) asked for at once (N
concurrent UploadFile calls), until all N are ACTIVE: the time until every
call returned (digests), the total wall time, the daemon's CPU (utime +
stime of /proc/PID/stat) in all and after the last call returned, its peak
threads and RSS; beside the same work by plain tools: N `openssl dgst` at
once, then N curl runs at once, each sending one file's 16 MiB parts four at
a time (four curl processes a file, every fourth part over one connection,
parts cut beforehand), their wall time and CPU.

Small files: COUNT files of 64 KiB (COUNT = 250, 1000) asked for back to
back (one UploadFile after another on one channel), until all are ACTIVE:
the time, the daemon's CPU, peak threads and RSS; beside `aws s3 cp
--recursive` of the same folder (16 MiB parts, four at a time).

Linear cost means the per-GiB and per-file columns stay flat down the table.

    bench/perf/scale.py [--runs 3] [--counts 1,4,16] [--size-mib 256]
                        [--small-counts 250,1000] [--perf-dir DIR]
                        [--wukd PATH] [--build DIR]

Uses the gateway named by S3GW_ENV when set (it needs room for 16 x 256 MiB),
else starts one; objects are deleted between measurements.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402


def large_daemon(stack, args, files, bucket):
    d = stack.start_daemon()
    probe = b.Probe(args.probe, d.address)
    listfile = os.path.join(stack.work, "large.list")
    keys = [(p, sha, bucket, "d-" + os.path.basename(p)) for p, sha in files]
    b.write_list(listfile, keys)
    results = [None] * len(files)

    def call(i):
        p, sha, _, key = keys[i]
        results[i] = probe.upload(p, sha, bucket, key)

    with b.ProcSampler(d.pid) as sampler:
        cpu0 = b.cpu_seconds(d.pid)
        threads = [threading.Thread(target=call, args=(i,)) for i in range(len(files))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        cpu_calls = b.cpu_seconds(d.pid)
        waited = probe.wait(listfile, interval_ms=25)
        cpu_end = b.cpu_seconds(d.pid)
    if any(r["code"] != 0 for r in results) or waited["states"] != {"ACTIVE": len(files)}:
        raise SystemExit("large uploads failed: %r %r\n%s" % (results, waited,
                                                              d.log_text()[-3000:]))
    start = min(r["start"] for r in results)
    out = {"calls_s": max(r["start"] + r["seconds"] for r in results) - start,
           "total_s": waited["end"] - start, "cpu": cpu_end - cpu0,
           "upload_cpu": cpu_end - cpu_calls, "threads": sampler.peak_threads,
           "rss_mib": sampler.peak_rss_kib / 1024}
    stack.stop_daemon()
    stack.empty_bucket(bucket)
    return out


def large_anchor(stack, files_parts, bucket):
    """The same work by plain tools: the N digests at once (openssl dgst),
    then the N uploads at once (N x 4 curls)."""
    for (p, _), parts in files_parts:
        b.warm(p)
    t0 = time.monotonic()
    procs = [subprocess.Popen(["openssl", "dgst", "-sha256", p], stdout=subprocess.DEVNULL)
             for (p, _), _ in files_parts]
    dgst_cpu = 0.0
    for proc in procs:
        _, status, ru = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise SystemExit("openssl dgst failed")
        dgst_cpu += ru.ru_utime + ru.ru_stime
    dgst_s = time.monotonic() - t0
    for _, parts in files_parts:
        for p in parts:
            b.warm(p)
    wall, cpu = b.curl_uploads(stack, bucket, [("c-%d" % i, parts)
                                               for i, (_, parts) in enumerate(files_parts)])
    stack.empty_bucket(bucket)
    return {"curl_s": wall, "curl_cpu": cpu, "dgst_s": dgst_s, "dgst_cpu": dgst_cpu}


def small_daemon(stack, args, folder, files, bucket, perf_out=None):
    d = stack.start_daemon()
    probe = b.Probe(args.probe, d.address)
    listfile = os.path.join(stack.work, "small.list")
    b.write_list(listfile, [(p, sha, bucket, "d/" + os.path.basename(p)) for p, sha in files])
    with b.ProcSampler(d.pid) as sampler, b.PerfRecord(d.pid, perf_out):
        cpu0 = b.cpu_seconds(d.pid)
        r = probe.upload_list(listfile)
        waited = probe.wait(listfile, interval_ms=25)
        cpu_end = b.cpu_seconds(d.pid)
    if r["errors"] or waited["states"] != {"ACTIVE": len(files)}:
        raise SystemExit("small uploads failed: %r %r\n%s" % (r, waited, d.log_text()[-3000:]))
    out = {"calls_s": r["seconds"], "total_s": waited["end"] - r["start"], "cpu": cpu_end - cpu0,
           "threads": sampler.peak_threads, "rss_mib": sampler.peak_rss_kib / 1024}
    stack.stop_daemon()
    stack.empty_bucket(bucket)
    return out


def small_aws(stack, folder, bucket):
    wall, cpu = stack.aws_cp(folder, "s3://%s/aws/" % bucket, recursive=True)
    stack.empty_bucket(bucket)
    return {"aws_s": wall, "aws_cpu": cpu}


def make_small(folder, count, offset):
    os.makedirs(folder, exist_ok=True)
    files = []
    for i in range(count):
        p = os.path.join(folder, "f%05d.bin" % i)
        files.append((p, b.s.make_file(p, 64 * 1024, seed=offset + i)))
    return files


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    b.add_common_args(ap)
    ap.add_argument("--counts", default="1,4,16", help="numbers of large files at once")
    ap.add_argument("--size-mib", type=int, default=256, help="size of a large file")
    ap.add_argument("--small-counts", default="250,1000", help="numbers of 64 KiB files")
    ap.add_argument("--perf-dir", help="perf record the daemon's largest small-file batch of the "
                    "last run here (small-files.perf.data)")
    args = b.resolve(ap.parse_args())
    counts = [int(x) for x in args.counts.split(",") if x]
    small_counts = [int(x) for x in args.small_counts.split(",") if x]
    b.print_header("scale: N x %d MiB at once beside N x 4 curls; 64 KiB files back to back "
                   "beside aws s3 cp --recursive" % args.size_mib, args)
    root = os.path.join(args.work, "wukd-bench-scale")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    large, small = {n: [] for n in counts}, {n: [] for n in small_counts}
    try:
        size = args.size_mib * b.MiB
        big = []
        for i in range(max(counts, default=0)):
            p = os.path.join(root, "big%02d.bin" % i)
            sha = b.make_file(p, size, seed=300 + i)
            big.append(((p, sha), b.split_parts(p, os.path.join(root, "parts%02d" % i))))
        folders = {}
        for n in small_counts:
            folders[n] = os.path.join(root, "small%d" % n)
            folders[n] = (folders[n], make_small(folders[n], n, 10000 * n))
        memstore = max(counts, default=1) * size + 1536 * b.MiB
        with b.Stack(args, memstore_bytes=max(memstore, 2 * b.GiB)) as stack:
            bucket = stack.bucket("benchscale")
            for i in range(args.runs):
                for n in counts:
                    files = [f for f, _ in big[:n]]
                    for p, _ in files:
                        b.warm(p)
                    run = large_daemon(stack, args, files, bucket)
                    run.update(large_anchor(stack, big[:n], bucket))
                    large[n].append(run)
                for n in small_counts:
                    folder, files = folders[n]
                    for p, _ in files:
                        b.warm(p)
                    perf = None
                    if args.perf_dir and i == args.runs - 1 and n == max(small_counts):
                        os.makedirs(args.perf_dir, exist_ok=True)
                        perf = os.path.join(os.path.abspath(args.perf_dir), "small-files.perf.data")
                    run = small_daemon(stack, args, folder, files, bucket, perf)
                    run.update(small_aws(stack, folder, bucket))
                    small[n].append(run)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    med = lambda runs, k: b.median([r[k] for r in runs])  # noqa: E731
    print("medians of %d runs; seconds" % args.runs)
    print("large files, %d MiB each, asked for at once:" % args.size_mib)
    print("  %4s %6s | %6s %7s %7s %7s %7s %5s %7s | %6s %6s %7s %7s %7s | %6s %6s" % (
        "N", "GiB", "calls", "total", "CPU", "CPU/GiB", "up.CPU", "thr", "RSS MiB", "dgst",
        "curl", "a.total", "a.CPU", "aCPU/GiB", "time", "CPU"))
    for n in counts:
        runs, gib = large[n], n * args.size_mib / 1024
        a_total = [r["dgst_s"] + r["curl_s"] for r in runs]
        a_cpu = [r["dgst_cpu"] + r["curl_cpu"] for r in runs]
        print("  %4d %6.2f | %6.2f %7.2f %7.2f %7.2f %7.2f %5d %7.1f | %6.2f %6.2f %7.2f %7.2f "
              "%7.2f | %6.2f %6.2f" % (
                  n, gib, med(runs, "calls_s"), med(runs, "total_s"), med(runs, "cpu"),
                  med(runs, "cpu") / gib, med(runs, "upload_cpu"), med(runs, "threads"),
                  med(runs, "rss_mib"), med(runs, "dgst_s"), med(runs, "curl_s"),
                  b.median(a_total), b.median(a_cpu), b.median(a_cpu) / gib,
                  b.median([a / r["total_s"] for a, r in zip(a_total, runs)]),
                  b.median([r["cpu"] / a for a, r in zip(a_cpu, runs)])))
    print("  (ours: calls = until every UploadFile returned, total = to the last ACTIVE, up.CPU ="
          " after the last call returned; anchor: N openssl dgst at once, then N x 4 curls at"
          " once; time = anchor total / ours, > 1 is faster; CPU = ours / anchor's, < 1 is"
          " less)")
    print("64 KiB files, asked for back to back:")
    print("  %6s %8s %8s %10s %8s %10s %7s %8s | %8s %8s | %9s" % (
        "files", "calls", "total", "ms/file", "CPU", "CPU ms/f", "thr", "RSS MiB", "aws",
        "aws CPU", "aws/ours"))
    for n in small_counts:
        runs = small[n]
        print("  %6d %8.2f %8.2f %10.2f %8.2f %10.2f %7d %8.1f | %8.2f %8.2f | %9.2f" % (
            n, med(runs, "calls_s"), med(runs, "total_s"), 1000 * med(runs, "total_s") / n,
            med(runs, "cpu"), 1000 * med(runs, "cpu") / n, med(runs, "threads"),
            med(runs, "rss_mib"), med(runs, "aws_s"), med(runs, "aws_cpu"),
            b.median([r["aws_s"] / r["total_s"] for r in runs])))
    print("load at end %s" % b.loadavg())
    print(b.reproduce_line())
    if args.json:
        print("JSON " + json.dumps({"scale": {"large": large, "small": small}}))


if __name__ == "__main__":
    main()
