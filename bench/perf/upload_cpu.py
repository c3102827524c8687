#!/usr/bin/env python3
"""CPU and wall time of the upload phase of one large file (default 1 GiB):
from the return of the daemon's UploadFile (digest checked, upload started)
to the first poll that sees ACTIVE. The daemon's CPU is utime + stime of all
its threads from /proc/PID/stat, read when the call returned and when ACTIVE
was seen (polls every 10 ms, their own cost included).

Anchors in the same run, same gateway, same file (the daemon and the four
curls take turns at going first):
  four curl processes (--aws-sigv4, UNSIGNED-PAYLOAD as the daemon signs),
      each sending every fourth 16 MiB part over one connection, the parts cut
      beforehand: their wall time from the initiation to the completion (as
      the daemon's) and their own CPU (rusage); the ratios are to these;
  one curl process a part, four at a time (a connection and a TLS handshake
      a part), for comparison;
  `aws s3 cp` (the Debian CLI) at 16 MiB parts, four at a time.

    bench/perf/upload_cpu.py [--runs 3] [--size-mib 1024] [--perf-dir DIR]
                             [--wukd PATH] [--build DIR]

--perf-dir records the daemon's upload phase of the last run with `perf
record` (DIR/upload.perf.data). Uses the gateway named by S3GW_ENV when set,
else starts one for the run; objects are deleted between runs.
"""

import argparse
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402


def daemon_run(stack, args, path, sha, bucket, perf_out=None):
    d = stack.start_daemon()
    probe = b.Probe(args.probe, d.address)
    listfile = os.path.join(stack.work, "one.list")
    b.write_list(listfile, [(path, sha, bucket, "daemon.bin")])
    cpu0 = b.cpu_seconds(d.pid)
    r = probe.upload(path, sha, bucket, "daemon.bin")
    cpu_call = b.cpu_seconds(d.pid)
    if r["code"] != 0:
        raise SystemExit("UploadFile failed: %r" % r)
    returned = r["start"] + r["seconds"]
    with b.PerfRecord(d.pid, perf_out):
        waited = probe.wait(listfile, interval_ms=10)
    cpu_end = b.cpu_seconds(d.pid)
    rss = int(b.status_fields(d.pid)["VmHWM"].split()[0])
    if waited["states"] != {"ACTIVE": 1}:
        raise SystemExit("upload did not end ACTIVE: %r\n%s" % (waited, d.log_text()[-3000:]))
    stack.stop_daemon()
    return {"call_s": r["seconds"], "call_cpu": cpu_call - cpu0, "upload_s": waited["end"] - returned,
            "upload_cpu": cpu_end - cpu_call, "peak_rss_mib": rss / 1024}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    b.add_common_args(ap)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--perf-dir", help="perf record the daemon's last upload phase here")
    ap.add_argument("--no-aws", action="store_true", help="skip the AWS CLI anchor")
    args = b.resolve(ap.parse_args())
    b.print_header("upload phase: CPU and wall time of %d MiB, beside curl and aws s3 cp"
                   % args.size_mib, args)
    size = args.size_mib * b.MiB
    path = os.path.join(args.work, "wukd-bench-upload-%dm.bin" % args.size_mib)
    parts_dir = os.path.join(args.work, "wukd-bench-upload-parts")
    runs = []
    try:
        sha = b.make_file(path, size, seed=21)
        shutil.rmtree(parts_dir, ignore_errors=True)
        parts = b.split_parts(path, parts_dir)
        # The gateway holds one upload at a time: two copies of room.
        with b.Stack(args, memstore_bytes=max(2 * size + b.GiB, 2 * b.GiB)) as stack:
            bucket = stack.bucket("benchupload")
            for i in range(args.runs):
                perf = None
                if args.perf_dir and i == args.runs - 1:
                    os.makedirs(args.perf_dir, exist_ok=True)
                    perf = os.path.join(os.path.abspath(args.perf_dir), "upload.perf.data")
                run = {}

                def daemon():
                    b.warm(path)
                    run.update(daemon_run(stack, args, path, sha, bucket, perf))
                    stack.empty_bucket(bucket)

                def curl():
                    for p in parts:
                        b.warm(p)
                    run["curl_s"], run["curl_cpu"] = b.curl_uploads(stack, bucket,
                                                                    [("curl.bin", parts)])
                    stack.empty_bucket(bucket)

                # Turn about, so that neither always runs right after the
                # other's objects were deleted and collected.
                for step in ((daemon, curl) if i % 2 == 0 else (curl, daemon)):
                    step()
                run["curlpp_s"], run["curlpp_cpu"] = b.curl_per_part(stack, bucket, "curlpp.bin",
                                                                     parts)
                stack.empty_bucket(bucket)
                if not args.no_aws:
                    run["aws_s"], run["aws_cpu"] = stack.aws_cp(path, "s3://%s/aws.bin" % bucket)
                    stack.empty_bucket(bucket)
                runs.append(run)
    finally:
        shutil.rmtree(parts_dir, ignore_errors=True)
        for f in (path, path + ".sha256"):
            if os.path.exists(f):
                os.remove(f)

    col = lambda k: [r.get(k) for r in runs]  # noqa: E731
    m = lambda k: b.median(col(k))  # noqa: E731
    gib = size / b.GiB
    print("%d MiB, 16 MiB parts, four at a time; median (min-max) of %d runs"
          % (args.size_mib, len(runs)))
    print("  %-44s %-24s %s" % ("", "wall", "CPU"))
    print("  %-44s %-24s %s" % ("daemon UploadFile call (digest)", b.fmt_range(col("call_s"), " s"),
                                b.fmt_range(col("call_cpu"), " s")))
    print("  %-44s %-24s %s" % ("daemon upload phase (call return to ACTIVE)",
                                b.fmt_range(col("upload_s"), " s"),
                                b.fmt_range(col("upload_cpu"), " s")))
    print("  %-44s %-24s %s" % ("4 x curl, same parts", b.fmt_range(col("curl_s"), " s"),
                                b.fmt_range(col("curl_cpu"), " s")))
    print("  %-44s %-24s %s" % ("curl a part, 4 at a time (new connections)",
                                b.fmt_range(col("curlpp_s"), " s"),
                                b.fmt_range(col("curlpp_cpu"), " s")))
    if not args.no_aws:
        print("  %-44s %-24s %s" % ("aws s3 cp, 16 MiB x 4", b.fmt_range(col("aws_s"), " s"),
                                    b.fmt_range(col("aws_cpu"), " s")))
    print("CPU per GiB: daemon %.2f s, curl %.2f s; daemon / curl CPU %s (target <= 0.9)"
          % (m("upload_cpu") / gib, m("curl_cpu") / gib,
             b.fmt_range([r["upload_cpu"] / r["curl_cpu"] for r in runs])))
    print("wall: curl / daemon %s (target >= 1.0)%s" % (
        b.fmt_range([r["curl_s"] / r["upload_s"] for r in runs]),
        "" if args.no_aws else "; aws / daemon %s" % b.fmt_range(
            [r["aws_s"] / r["upload_s"] for r in runs])))
    print("daemon peak RSS %s" % b.fmt_range(col("peak_rss_mib"), " MiB", 1))
    print("load at end %s" % b.loadavg())
    print(b.reproduce_line())
    if args.json:
        print("JSON " + json.dumps({"upload": runs}))


if __name__ == "__main__":
    main()
