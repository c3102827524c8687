#!/usr/bin/env python3
"""The upload rate limit through the daemon: a 256 MiB file uploaded by the
built wukd with WUKD_UPLOAD_RATE_LIMIT=20MiB to the test gateway, timed from
the return of UploadFile (the digest is checked by then) to ACTIVE, beside
the expected 256 MiB / 20 MiB/s = 12.8 s and beside the same upload through
a daemon without a limit in the same run. Target: 12.8 s within 10%.

While it runs, ListUploads is sampled every 250 ms: its bytes_sent must rise
smoothly, by about limit x interval between samples, not in 16 MiB steps as
parts complete. Reported: the largest and the smallest rise between two
samples as a fraction of limit x the time between them (1.0 is an even
flow), taken over the samples strictly between 0 and the file's size, and
the series of the last run in MiB.

    bench/e2e/rate_limit.py [--runs 3] [--size-mib 256] [--limit-mib 20]
                            [--sample-ms 250] [--wukd PATH] [--build DIR]

Uses the gateway named by S3GW_ENV (its env file) when set, else starts one
for the run; the platform is the fake one (test/fake-platform), the client
bench/perf/api_probe (grpc++). Objects are deleted and the gateway's garbage
collected between runs.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "perf"))
import benchlib as b  # noqa: E402


def upload_watch(args, address, path, sha, bucket, key):
    return b.Probe(args.probe, address)._run(
        "upload-watch", address, "files/" + path, sha, "storage://%s/%s" % (bucket, key),
        os.path.basename(path), b.s.RECORD, args.sample_ms, 600, timeout=700)


def evenness(samples, size, limit):
    """Largest and smallest rise between consecutive samples inside the
    transfer, each over limit x the time between the two samples."""
    inside = [(t, v) for t, v in samples if 0 < v < size]
    ratios = []
    for (t0, v0), (t1, v1) in zip(inside, inside[1:]):
        if t1 > t0:
            ratios.append((v1 - v0) / (limit * (t1 - t0)))
    if not ratios:
        return None, None, 0
    return max(ratios), min(ratios), len(ratios)


def one_run(stack, args, path, sha, bucket, i):
    limit = args.limit_mib * b.MiB
    size = args.size_mib * b.MiB
    d = stack.start_daemon(env={"WUKD_UPLOAD_RATE_LIMIT": "%dMiB" % args.limit_mib})
    limited = upload_watch(args, d.address, path, sha, bucket, "limited-%d.bin" % i)
    stack.stop_daemon()
    if limited["code"] != 0 or limited["state"] != "ACTIVE":
        raise SystemExit("limited upload did not reach ACTIVE: %r" % limited)
    stack.empty_bucket(bucket)

    d = stack.start_daemon()
    free = upload_watch(args, d.address, path, sha, bucket, "unlimited-%d.bin" % i)
    stack.stop_daemon()
    if free["code"] != 0 or free["state"] != "ACTIVE":
        raise SystemExit("unlimited upload did not reach ACTIVE: %r" % free)
    stack.empty_bucket(bucket)

    high, low, steps = evenness(limited["samples"], size, limit)
    return {
        "limited_s": limited["ended"] - limited["returned"],
        "unlimited_s": free["ended"] - free["returned"],
        "largest_rise": high,
        "smallest_rise": low,
        "steps": steps,
        "series_mib": [round(v / b.MiB, 1) for _, v in limited["samples"]],
        "series_t": [round(t - limited["returned"], 3) for t, _ in limited["samples"]],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    b.add_common_args(ap)
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--limit-mib", type=int, default=20)
    ap.add_argument("--sample-ms", type=int, default=250)
    args = b.resolve(ap.parse_args())
    expected = args.size_mib / args.limit_mib
    b.print_header("rate limit: %d MiB through the daemon at %d MiB/s, beside the expected "
                   "%.1f s and no limit" % (args.size_mib, args.limit_mib, expected), args)
    path = os.path.join(args.work, "wukd-bench-rate-%dm.bin" % args.size_mib)
    runs = []
    try:
        sha = b.make_file(path, args.size_mib * b.MiB, seed=300)
        memstore = 2 * args.size_mib * b.MiB + b.GiB
        with b.Stack(args, memstore_bytes=max(memstore, 2 * b.GiB)) as stack:
            bucket = stack.bucket("benchrate")
            for i in range(args.runs):
                r = one_run(stack, args, path, sha, bucket, i)
                print("run %d: limited %.2f s, no limit %.2f s, rise between samples %.2f .. "
                      "%.2f of the limit (%d steps)" % (
                          i + 1, r["limited_s"], r["unlimited_s"], r["largest_rise"] or 0,
                          r["smallest_rise"] or 0, r["steps"]), flush=True)
                runs.append(r)
    finally:
        for f in (path, path + ".sha256"):
            if os.path.exists(f):
                os.remove(f)

    limited = b.median([r["limited_s"] for r in runs])
    print()
    print("%-44s %s" % ("UploadFile return to ACTIVE", "seconds, median (min-max) of %d runs"
                        % len(runs)))
    print("%-44s %s" % ("  limit %d MiB/s" % args.limit_mib,
                        b.fmt_range([r["limited_s"] for r in runs])))
    print("%-44s %.2f" % ("  expected at %d MiB/s" % args.limit_mib, expected))
    print("%-44s %s" % ("  no limit", b.fmt_range([r["unlimited_s"] for r in runs])))
    print("limited/expected %.3f (target 0.9 .. 1.1)" % (limited / expected))
    print("bytes_sent every %d ms: rise between samples / (limit x interval): largest %s, "
          "smallest %s (1.0: even; a part completing at once would be %.1f)" % (
              args.sample_ms, b.fmt_range([r["largest_rise"] for r in runs]),
              b.fmt_range([r["smallest_rise"] for r in runs]),
              b.PART / (args.limit_mib * b.MiB * args.sample_ms / 1000.0)))
    last = runs[-1]
    print("bytes_sent of the last run, MiB at s after UploadFile returned:")
    pairs = ["%.2f:%.1f" % (t, v) for t, v in zip(last["series_t"], last["series_mib"])]
    for k in range(0, len(pairs), 10):
        print("  " + " ".join(pairs[k:k + 10]))
    print("load at end %s" % b.loadavg())
    print(b.reproduce_line())
    if args.json:
        print("JSON " + json.dumps({"rate_limit": runs}))


if __name__ == "__main__":
    main()
