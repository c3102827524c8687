#!/usr/bin/env python3
"""Folder upload: `wukctl upload FOLDER` beside `aws s3 cp --recursive` and
`rclone copy --transfers 4` (Debian's rclone; an S3 remote made of
RCLONE_CONFIG_* variables, --ca-cert for the gateway's CA), the same folder of
COUNT files of 64 KiB to the same gateway in the same run, the tools taking
turns at going first. For wukctl it also prints the daemon's CPU per file
(utime + stime over the upload, a fresh daemon per run), the fake platform's
CPU per file, the daemon's peak RSS and threads, and wukctl's own CPU and
peak RSS.

    bench/perf/folder.py [--counts 200,1000] [--runs 3] [--max-uploads 4]
                         [--platform-workers 4] [--base DIR]
                         [--wukd PATH] [--wukctl PATH] [--build DIR]
    bench/perf/folder.py --counts 10000 --runs 1        # the large folder, once

--base DIR adds the wukd and wukctl of another build (DIR/cmd/wukd/wukd and
DIR/cmd/wukctl/wukctl, an older commit's, say) as one more tool of the same
runs: before and after under the same load.

The daemon runs with WUKD_MAX_UPLOADS (default 4, the daemon's own default),
the AWS CLI with max_concurrent_requests 4, rclone with --transfers 4. Each
file costs the daemon two platform calls: the fake platform runs in
--platform-workers Node processes (default 4), since one of them answers
about 1,500 calls a second at best and would be what the benchmark measures
(--platform-workers 1 shows that limit). Needs root (the daemon runs with a
private home); a gateway named by S3GW_ENV is used, else one is started for
the run and stopped at its end.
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


def run_wukctl(stack, args, wukd, wukctl, folder, count, bucket, prefix):
    os.environ["WUKD_BINARY"] = wukd  # the daemon the harness starts
    d = stack.start_daemon(env={"WUKD_MAX_UPLOADS": str(args.max_uploads)})
    cmd = [wukctl, "--address", "tcp://" + d.address, "upload", folder, "--record",
           b.s.RECORD, "--to", "storage://%s/%s/" % (bucket, prefix)]
    platform = stack.platform.proc.pid
    with b.ProcSampler(d.pid) as sampler:
        cpu0, platform0 = b.cpu_seconds(d.pid), b.tree_cpu_seconds(platform)
        wall, cpu, rss = timed(cmd)
        daemon_cpu = b.cpu_seconds(d.pid) - cpu0
        platform_cpu = b.tree_cpu_seconds(platform) - platform0
    hwm = int(b.status_fields(d.pid)["VmHWM"].split()[0])
    stack.stop_daemon()
    return {"wall": wall, "wukctl_cpu": cpu, "wukctl_rss_mib": rss / 1024,
            "daemon_ms_per_file": 1000 * daemon_cpu / count,
            "platform_ms_per_file": 1000 * platform_cpu / count,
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
    ap.set_defaults(platform_workers=4)
    ap.add_argument("--counts", default="200,1000", help="numbers of 64 KiB files")
    ap.add_argument("--max-uploads", type=int, default=4, help="the daemon's WUKD_MAX_UPLOADS")
    ap.add_argument("--base", help="build directory of a second wukd and wukctl, measured in "
                                   "the same runs (before and after)")
    args = b.resolve(ap.parse_args())
    builds = {"this": (args.wukd, args.wukctl)}
    if args.base:
        base = os.path.abspath(args.base)
        builds["base"] = (os.path.join(base, "cmd", "wukd", "wukd"),
                          os.path.join(base, "cmd", "wukctl", "wukctl"))
        for p in builds["base"]:
            if not os.access(p, os.X_OK):
                raise SystemExit("missing %s: build it first" % p)
    counts = [int(x) for x in args.counts.split(",") if x]
    b.print_header("folder: wukctl upload FOLDER beside aws s3 cp --recursive and rclone copy "
                   "--transfers 4, 64 KiB files", args)
    if args.base:
        print("base wukd %s" % builds["base"][0])
    root = tempfile.mkdtemp(prefix="wukd-folder-", dir=args.work)
    results = {}
    with b.Stack(args, memstore_bytes=4 * b.GiB) as stack:
        try:
            bucket = stack.bucket("benchfolder")
            # Unmeasured: the fake platform's processes compile their code on
            # their first calls, which would slow whichever tool went first.
            for t in builds:
                run_wukctl(stack, args, *builds[t], make_folder(root, 200), 200, bucket, "warm")
                stack.empty_bucket(bucket)
            for count in counts:
                folder = make_folder(root, count)
                runs = []
                for i in range(args.runs):
                    tools = list(builds) + ["aws", "rclone"]
                    k = i % len(tools)
                    tools = tools[k:] + tools[:k]  # each goes first in turn
                    r = {}
                    for t in tools:
                        prefix = "%s-%d" % (t, i)
                        if t in builds:
                            r[t] = run_wukctl(stack, args, *builds[t], folder, count, bucket,
                                              prefix)
                        elif t == "aws":
                            r["aws"] = run_aws(stack, folder, bucket, prefix)
                        else:
                            r["rclone"] = run_rclone(stack, folder, bucket, prefix)
                        stack.empty_bucket(bucket)
                    line = "  %d files, run %d:" % (count, i + 1)
                    for t in builds:
                        line += " wukctl (%s) %.2f s, daemon %.2f ms/file," % (
                            t, r[t]["wall"], r[t]["daemon_ms_per_file"])
                    print(line + " aws %.2f s, rclone %.2f s" % (r["aws"], r["rclone"]),
                          flush=True)
                    runs.append(r)
                results[count] = runs
        finally:
            subprocess.run(["rm", "-rf", root])

    med = b.median
    print()
    print("| files | build | wukctl upload | aws s3 cp --recursive | rclone copy --transfers 4 | "
          "wukctl / rclone | daemon CPU per file | platform CPU per file | daemon peak RSS | "
          "daemon peak threads | wukctl CPU | wukctl peak RSS |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for count, runs in results.items():
        for t in builds:
            def m(key):
                return med([r[t][key] for r in runs])
            # Each run's own ratio, then their median: both sides of it saw the same load.
            ratio = med([r[t]["wall"] / r["rclone"] for r in runs])
            print("| %d | %s | %.2f s | %.2f s | %.2f s | %.2f | %.2f ms | %.2f ms | %.1f MiB | %d "
                  "| %.2f s | %.1f MiB |"
                  % (count, t, m("wall"), med([r["aws"] for r in runs]),
                     med([r["rclone"] for r in runs]), ratio, m("daemon_ms_per_file"),
                     m("platform_ms_per_file"), m("daemon_rss_mib"), m("daemon_threads"),
                     m("wukctl_cpu"), m("wukctl_rss_mib")))
    print("(medians of %d runs; WUKD_MAX_UPLOADS=%d; the fake platform in %d processes)"
          % (args.runs, args.max_uploads, args.platform_workers))
    print("load: %s" % b.loadavg())
    print(b.reproduce_line())
    if args.json:
        print("JSON " + json.dumps({"folder": results}))


if __name__ == "__main__":
    main()
