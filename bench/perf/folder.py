#!/usr/bin/env python3
"""Folder upload: `wukctl upload FOLDER` beside `aws s3 cp --recursive` and
`rclone copy --transfers 4` (Debian's rclone; an S3 remote made of
RCLONE_CONFIG_* variables, --ca-cert for the gateway's CA), the same folder of
COUNT files of 64 KiB to the same gateway in the same run, the three taking
turns at going first. For wukctl it also prints the daemon's CPU per file
(utime + stime over the upload, a fresh daemon per run), its peak RSS and
threads, and wukctl's own CPU and peak RSS.

    bench/perf/folder.py [--counts 200,1000] [--runs 3] [--max-uploads 4]
                         [--wukd PATH] [--wukctl PATH] [--build DIR]

The daemon runs with WUKD_MAX_UPLOADS (default 4, the daemon's own default),
the AWS CLI with max_concurrent_requests 4, rclone with --transfers 4. Needs
root (the daemon runs with a private home); a gateway named by S3GW_ENV is
used, else one is started for the run and stopped at its end.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402


def timed(cmd, env=None):
    """Runs cmd; returns (wall s, CPU s, peak RSS KiB) of it and its children."""
    err = tempfile.TemporaryFile()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL,
                         env=env)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        err.seek(0)
        raise SystemExit("%s failed: %s" % (cmd[0], err.read().decode(errors="replace")[-3000:]))
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def make_folder(root, count):
    folder = os.path.join(root, "folder%d" % count)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        p = os.path.join(folder, "f%05d.bin" % i)
        if not os.path.exists(p):
            b.s.make_file(p, 64 * 1024, seed=count * 100000 + i)
    return folder


def run_wukctl(stack, args, folder, count, bucket, prefix):
    d = stack.start_daemon(env={"WUKD_MAX_UPLOADS": str(args.max_uploads)})
    cmd = [args.wukctl, "--address", "tcp://" + d.address, "upload", folder, "--record",
           b.s.RECORD, "--to", "storage://%s/%s/" % (bucket, prefix)]
    with b.ProcSampler(d.pid) as sampler:
        cpu0 = b.cpu_seconds(d.pid)
        wall, cpu, rss = timed(cmd)
        daemon_cpu = b.cpu_seconds(d.pid) - cpu0
    hwm = int(b.status_fields(d.pid)["VmHWM"].split()[0])
    stack.stop_daemon()
    return {"wall": wall, "wukctl_cpu": cpu, "wukctl_rss_mib": rss / 1024,
            "daemon_ms_per_file": 1000 * daemon_cpu / count,
            "daemon_rss_mib": max(hwm, sampler.peak_rss_kib) / 1024,
            "daemon_threads": sampler.peak_threads}


def rclone_env(stack):
    gw = stack.gw
    # The AWS SDK inside rclone would take AWS_CA_BUNDLE instead of --ca-cert.
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    return dict(env, RCLONE_CONFIG_GW_TYPE="s3", RCLONE_CONFIG_GW_PROVIDER="Ceph",
                RCLONE_CONFIG_GW_ACCESS_KEY_ID=gw.access_key,
                RCLONE_CONFIG_GW_SECRET_ACCESS_KEY=gw.secret_key,
                RCLONE_CONFIG_GW_ENDPOINT="https://" + gw.endpoint,
                RCLONE_CONFIG_GW_REGION="us-east-1", RCLONE_CONFIG_GW_FORCE_PATH_STYLE="true")


def run_rclone(stack, folder, bucket, prefix):
    cmd = ["rclone", "copy", "--transfers", "4", "--ca-cert", stack.gw.ca_file, folder,
           "gw:%s/%s/" % (bucket, prefix)]
    wall, _, _ = timed(cmd, env=rclone_env(stack))
    return wall


def run_aws(stack, folder, bucket, prefix):
    wall, _ = stack.aws_cp(folder, "s3://%s/%s/" % (bucket, prefix), recursive=True)
    return wall


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    b.add_common_args(ap)
    ap.add_argument("--counts", default="200,1000", help="numbers of 64 KiB files")
    ap.add_argument("--max-uploads", type=int, default=4, help="the daemon's WUKD_MAX_UPLOADS")
    args = b.resolve(ap.parse_args())
    counts = [int(x) for x in args.counts.split(",") if x]
    b.print_header("folder: wukctl upload FOLDER beside aws s3 cp --recursive and rclone copy "
                   "--transfers 4, 64 KiB files", args)
    root = tempfile.mkdtemp(prefix="wukd-folder-", dir=args.work)
    results = {}
    with b.Stack(args, memstore_bytes=4 * b.GiB) as stack:
        bucket = stack.bucket("benchfolder")
        try:
            for count in counts:
                folder = make_folder(root, count)
                runs = []
                for i in range(args.runs):
                    tools = ["wukctl", "aws", "rclone"]
                    tools = tools[i % 3:] + tools[:i % 3]  # each goes first in turn
                    r = {}
                    for t in tools:
                        prefix = "%s-%d" % (t, i)
                        if t == "wukctl":
                            r.update(run_wukctl(stack, args, folder, count, bucket, prefix))
                        elif t == "aws":
                            r["aws"] = run_aws(stack, folder, bucket, prefix)
                        else:
                            r["rclone"] = run_rclone(stack, folder, bucket, prefix)
                        stack.empty_bucket(bucket)
                    print("  %d files, run %d: wukctl %.2f s, aws %.2f s, rclone %.2f s, daemon "
                          "%.2f ms/file" % (count, i + 1, r["wall"], r["aws"], r["rclone"],
                                            r["daemon_ms_per_file"]), flush=True)
                    runs.append(r)
                results[count] = runs
        finally:
            subprocess.run(["rm", "-rf", root])

    med = b.median
    print()
    print("| files | wukctl upload | aws s3 cp --recursive | rclone copy --transfers 4 | "
          "wukctl / rclone | daemon CPU per file | daemon peak RSS | daemon peak threads | "
          "wukctl CPU | wukctl peak RSS |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for count, runs in results.items():
        w = med([r["wall"] for r in runs])
        rc = med([r["rclone"] for r in runs])
        print("| %d | %.2f s | %.2f s | %.2f s | %.2f | %.2f ms | %.1f MiB | %d | %.2f s | %.1f MiB |"
              % (count, w, med([r["aws"] for r in runs]), rc, w / rc,
                 med([r["daemon_ms_per_file"] for r in runs]),
                 med([r["daemon_rss_mib"] for r in runs]),
                 med([r["daemon_threads"] for r in runs]),
                 med([r["wukctl_cpu"] for r in runs]),
                 med([r["wukctl_rss_mib"] for r in runs])))
    print("(medians of %d runs; WUKD_MAX_UPLOADS=%d)" % (args.runs, args.max_uploads))
    print("load: %s" % b.loadavg())
    print(b.reproduce_line())
    if args.json:
        print("JSON " + json.dumps({"folder": results}))


if __name__ == "__main__":
    main()
