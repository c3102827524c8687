#!/usr/bin/env python3
"""Time from SIGTERM to the daemon's exit, idle (the anchor) and while
uploads transfer, in the same run against the same gateway; medians of
several rounds. The server front stops as soon as the signal is taken, so
the time to the exit is the time the daemon takes after the server's stop.
Target: the exit comes within 2 s of the server's stop while uploads run.

    bench/e2e/stop_latency.py [--build build/default] [--rounds 5]
                              [--uploads 4] [--size-mib 128] [--rate BYTES_PER_S]

With --rate the uploads go through test/engine/cut_proxy.py slowed to that
many bytes a second per connection, so that parts are in flight for a long
time when the signal comes. Uses the gateway named by S3GW_ENV (its env
file) when set, else starts one for the run. The daemon runs with a private
home (test/harness), the platform is the fake one (test/fake-platform).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(SRC, "test", "harness"), os.path.join(SRC, "test", "e2e")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "default"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--uploads", type=int, default=4)
    ap.add_argument("--size-mib", type=int, default=128)
    ap.add_argument("--rate", type=int, default=0)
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

    work = tempfile.mkdtemp(prefix="wukd-stop-bench-")
    gw_dir = None
    if not os.environ.get("S3GW_ENV"):
        gw_dir = os.path.join(work, "gw")
        env = dict(os.environ)
        env.setdefault("S3GW_MEMSTORE_BYTES", str((args.uploads * args.size_mib + 2048) << 20))
        subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-start.sh"), gw_dir], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        os.environ["S3GW_ENV"] = os.path.join(gw_dir, "env")

    import e2e_support as s

    platform = proxy = None
    try:
        gw = s.Gateway()
        gw.bucket("stopbench")
        answers = s.ok_platform_config(gw)
        if args.rate:
            host, port = gw.endpoint.rsplit(":", 1)
            proxy = subprocess.Popen(
                ["python3", os.path.join(SRC, "test", "engine", "cut_proxy.py"), host, port,
                 "--rate", str(args.rate)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            answers["warehouse"]["storage"]["endpoint"] = (
                "127.0.0.1:" + proxy.stdout.readline().split()[1])
        platform = s.FakePlatform(answers)
        conf = os.path.join(s.env_file_values(os.environ["S3GW_ENV"]).get("S3GW_DIR", ""),
                            "ceph.conf")

        def collect_garbage():
            subprocess.run(["radosgw-admin", "-c", conf, "gc", "process", "--include-all"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = os.path.join(work, "data")
        os.makedirs(data)
        files = []
        for i in range(args.uploads):
            p = os.path.join(data, "f%d.bin" % i)
            files.append((p, s.make_file(p, args.size_mib * 1024 * 1024, seed=1 + i)))

        def stop(daemon):
            """The exit status and the seconds from the signal to the exit."""
            t0 = time.monotonic()
            daemon.signal(signal.SIGTERM)
            status = daemon.wait(timeout=120)
            return status, time.monotonic() - t0

        idle, busy, statuses = [], [], []
        for _ in range(args.rounds):
            d = s.start_daemon(platform.url, gw)
            status, total = stop(d)
            statuses.append(status)
            idle.append(total)
            d.close()

            d = s.start_daemon(platform.url, gw)
            c = s.Client(d.address)
            for i, (p, sha) in enumerate(files):
                c.upload(p, sha, "storage://stopbench/f%d.bin" % i, "f%d.bin" % i)
            # Every upload has completed a part: the next ones are on the wire
            # when the signal comes.
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                if all(c.progress(p)["percentage"] > 0 for p, _ in files):
                    break
                time.sleep(0.05)
            status, total = stop(d)
            statuses.append(status)
            busy.append(total)
            d.close()
            # The home with the records is gone: end the uploads it left open,
            # and let the gateway free their parts (its memory store is small).
            for u in gw.open_uploads("stopbench"):
                gw.s3.abort_multipart_upload(Bucket="stopbench", Key=u["Key"],
                                             UploadId=u["UploadId"])
            collect_garbage()

        med_busy = statistics.median(busy)
        report = {
            "idle_stop_s": {"median": round(statistics.median(idle), 3),
                            "all": [round(x, 3) for x in idle]},
            "stop_during_uploads_s": {"median": round(med_busy, 3),
                                      "all": [round(x, 3) for x in busy]},
            "uploads": {"count": args.uploads, "size_mib": args.size_mib,
                        "rate_per_connection": args.rate or None},
            "exit_statuses": sorted(set(statuses)),
            "target": "exit within 2 s of the server's stop while uploads run",
            "met": med_busy <= 2.0 and set(statuses) == {0},
        }
        print(json.dumps(report))
        print("reproduce: %s %s" % (sys.executable, " ".join(sys.argv)))
    finally:
        if platform:
            platform.stop()
        if proxy:
            proxy.stdin.close()
            proxy.terminate()
            proxy.wait()
        if gw_dir:
            subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-stop.sh"), gw_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
