#!/usr/bin/env python3
"""Digest speed through the real daemon and through wukctl, warm and cold.

The daemon's figure is the time of an UploadFile call whose digest is wrong:
the daemon asks the (fake) platform for credentials, reads the whole file
for its SHA-256 and answers with the mismatch. wukctl's figure is the time
from its start to the "SHA-256" line of `wukctl upload` (one poll of the
daemon, then its own read of the file; the record is invalid, so the daemon
refuses the call that follows without reading the file). Anchors in the
same run, on the same file:

  warm (file in the page cache): `openssl dgst -sha256 FILE`, and the
      ceiling `openssl speed -evp sha256 -bytes 1048576` as seconds per size;
  cold (echo 3 > /proc/sys/vm/drop_caches before each measurement): the
      same calls beside `dd if=FILE of=/dev/null bs=1M` (the disk's
      sequential read through the page cache) and with iflag=direct.

The call's fixed cost (platform round trips) is the same call on a 1 KiB
file, printed beside.

    bench/perf/digest.py [--runs 3] [--size-mib 1024] [--no-cold] [--perf-dir DIR]
                         [--wukd PATH] [--wukctl PATH] [--build DIR]
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as b  # noqa: E402

WRONG = "0" * 64


def daemon_digest(probe, path):
    r = probe.upload(path, WRONG, "bench", "digest.bin")
    if r["code"] == 0 or "sha256 not match" not in r["message"]:
        raise SystemExit("UploadFile did not fail with the mismatch: %r" % r)
    return r["seconds"]


def wukctl_digest(wukctl, address, path):
    """Seconds from wukctl's start to its SHA-256 line."""
    t0 = time.monotonic()
    p = subprocess.Popen([wukctl, "--address", "tcp://" + address, "upload", path, "--record",
                          "not-a-record", "--to", "storage://bench/digest.bin"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    secs = None
    for line in p.stdout:
        if line.startswith(b"SHA-256 "):
            secs = time.monotonic() - t0
            break
    p.communicate(timeout=60)
    if secs is None:
        raise SystemExit("wukctl printed no SHA-256 line")
    return secs


def openssl_dgst(path):
    wall, _, _ = b.run_timed(["openssl", "dgst", "-sha256", path])
    return wall


def openssl_ceiling(size):
    """Seconds for `size` bytes at `openssl speed -evp sha256 -bytes 1048576`."""
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "-evp", "sha256", "-bytes",
                          "1048576"], capture_output=True, text=True, check=True).stdout
    m = re.search(r"^sha256\s+([\d.]+)k\s*$", out, re.M)
    if not m:
        raise SystemExit("cannot read openssl speed output:\n" + out)
    return size / (float(m.group(1)) * 1000.0)


def dd(path, direct=False):
    cmd = ["dd", "if=" + path, "of=/dev/null", "bs=1M" if not direct else "bs=16M"]
    if direct:
        cmd.append("iflag=direct")
    wall, _, _ = b.run_timed(cmd)
    return wall


def perf_file(args, name):
    if not args.perf_dir:
        return None
    os.makedirs(args.perf_dir, exist_ok=True)
    return os.path.join(os.path.abspath(args.perf_dir), name + ".perf.data")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    b.add_common_args(ap)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--no-cold", action="store_true", help="skip the cold-cache figures")
    ap.add_argument("--keep-file", action="store_true", help="leave the test file in --work")
    ap.add_argument("--perf-dir", help="perf record the daemon's warm and cold calls of the last "
                    "run here (digest-warm.perf.data, digest-cold.perf.data)")
    args = b.resolve(ap.parse_args())
    b.print_header("digest: UploadFile with a wrong digest, wukctl, openssl, dd", args)
    size = args.size_mib * b.MiB
    path = os.path.join(args.work, "wukd-bench-digest-%dm.bin" % args.size_mib)
    small = os.path.join(args.work, "wukd-bench-digest-1k.bin")
    b.make_file(path, size, seed=11)
    b.make_file(small, 1024, seed=12)
    fig = {k: [] for k in ("daemon_warm", "wukctl_warm", "openssl_warm", "ceiling", "overhead",
                           "daemon_cold", "wukctl_cold", "openssl_cold", "dd_cold",
                           "dd_direct_cold")}
    try:
        with b.Stack(args, need_gateway=False) as stack:
            d = stack.start_daemon()
            probe = b.Probe(args.probe, d.address)
            wukctl_ok = os.access(args.wukctl, os.X_OK)
            daemon_digest(probe, small)  # warm-up: the platform's connection, the threads
            for run in range(args.runs):
                b.warm(path)
                fig["overhead"].append(daemon_digest(probe, small))
                last = run == args.runs - 1
                with b.PerfRecord(d.pid, perf_file(args, "digest-warm") if last else None):
                    fig["daemon_warm"].append(daemon_digest(probe, path))
                fig["openssl_warm"].append(openssl_dgst(path))
                if wukctl_ok:
                    fig["wukctl_warm"].append(wukctl_digest(args.wukctl, d.address, path))
                fig["ceiling"].append(openssl_ceiling(size))
                if args.no_cold:
                    continue
                cold_perf = perf_file(args, "digest-cold") if last else None

                def daemon_cold():
                    with b.PerfRecord(d.pid, cold_perf):
                        return daemon_digest(probe, path)

                for key, measure in (("daemon_cold", daemon_cold),
                                     ("dd_cold", lambda: dd(path)),
                                     ("openssl_cold", lambda: openssl_dgst(path)),
                                     ("dd_direct_cold", lambda: dd(path, direct=True)),
                                     ("wukctl_cold", lambda: wukctl_digest(args.wukctl, d.address,
                                                                           path))):
                    if key == "wukctl_cold" and not wukctl_ok:
                        continue
                    b.drop_caches()
                    if b.resident_fraction(path) > 0.01:
                        print("warning: %.0f%% of the file still cached after the drop"
                              % (100 * b.resident_fraction(path)))
                    fig[key].append(measure())
    finally:
        if not args.keep_file:
            for p in (path, small):
                for f in (p, p + ".sha256"):
                    if os.path.exists(f):
                        os.remove(f)

    gib = size / b.GiB
    per = lambda k: [v / gib for v in fig[k]]  # noqa: E731  seconds per GiB
    m = lambda k: b.median(fig[k])  # noqa: E731
    print("file %d MiB; seconds, median (min-max) of %d runs" % (args.size_mib, args.runs))
    rows = [("UploadFile, wrong digest, warm", "daemon_warm"),
            ("  fixed cost (same call, 1 KiB file)", "overhead"),
            ("wukctl digest, warm", "wukctl_warm"),
            ("openssl dgst -sha256, warm", "openssl_warm"),
            ("openssl speed ceiling", "ceiling"),
            ("UploadFile, wrong digest, cold", "daemon_cold"),
            ("wukctl digest, cold", "wukctl_cold"),
            ("openssl dgst -sha256, cold", "openssl_cold"),
            ("dd bs=1M, cold", "dd_cold"),
            ("dd bs=16M iflag=direct, cold", "dd_direct_cold")]
    for label, k in rows:
        if fig[k]:
            rate = "" if k == "overhead" else "  (%.0f MiB/s)" % (args.size_mib / m(k))
            print("  %-38s %s%s" % (label, b.fmt_range(fig[k], " s", 3), rate))
    print("ratios (anchor / ours, > 1 is faster than the anchor):")
    print("  warm: openssl dgst / UploadFile %.2f; ceiling / UploadFile %.2f; "
          "openssl dgst / wukctl %s"
          % (m("openssl_warm") / m("daemon_warm"), m("ceiling") / m("daemon_warm"),
             "%.2f" % (m("openssl_warm") / m("wukctl_warm")) if fig["wukctl_warm"] else "n/a"))
    if fig["daemon_cold"]:
        print("  cold: dd / UploadFile %.2f; dd / wukctl %s; dd / openssl dgst %.2f"
              % (m("dd_cold") / m("daemon_cold"),
                 "%.2f" % (m("dd_cold") / m("wukctl_cold")) if fig["wukctl_cold"] else "n/a",
                 m("dd_cold") / m("openssl_cold")))
    print("per GiB: UploadFile warm %.3f s, ceiling %.3f s" % (b.median(per("daemon_warm")),
                                                               b.median(per("ceiling"))))
    print("load at end %s" % b.loadavg())
    print(b.reproduce_line())
    if args.json:
        import json
        print("JSON " + json.dumps({"digest": {k: v for k, v in fig.items()}}))


if __name__ == "__main__":
    main()
