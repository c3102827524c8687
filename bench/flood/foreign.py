#!/usr/bin/env python3
"""The daemon under a flood from another account of the same machine, whose
every request it refuses: unfinished request bodies, HPACK bombs and refused
pipelines (bench/flood/foreign_client.py, run through runuser as a throw-away
account), while the owner times GetVersion on a channel of its own
(flood_client probe). Prints the daemon's peak RSS, the log bytes written
during the flood (per minute), and the owner's GetVersion p99 under the flood
beside its idle p99 of the same run, each against its target (medians of
--runs runs, each with a daemon of its own):

    RSS under 100 MiB, log under 1 MiB a minute, p99 within 10x of idle.

    bench/flood/foreign.py [--build build/default] [--runs 3] [--seconds 20] [--bodies 12]
                           [--bombs 4] [--pipelines 4] [--samples 2000]
                           [--account NAME] [--binary PATH]

Needs root (the account is made with useradd and removed after). The daemon
runs as root with a private home (test/harness).
"""

import argparse
import os
import pwd
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(SRC, "test", "harness")]
HERE = os.path.dirname(os.path.abspath(__file__))
# The account may not read the caller's own interpreter (a pyenv under /root).
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"


def status_kib(pid, field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


CALL_LINE = b"finished unary call"


def log_bytes(daemon):
    """Bytes in the log file and its backups: (the owner's per-call lines,
    everything else)."""
    logs = os.path.join(daemon.home, ".wuk", "logs")
    calls = other = 0
    for name in os.listdir(logs):
        with open(os.path.join(logs, name), "rb") as f:
            for line in f:
                if CALL_LINE in line:
                    calls += len(line)
                else:
                    other += len(line)
    return calls, other


def run_once(args, binary, client, probe_file):
    """One daemon, idle probe, flood, probe; prints its figures and returns them."""
    from run import run_probe  # the flood benchmark beside this one
    from wukd_harness import Daemon

    daemon = Daemon(binary=binary, env={"WUK_DEBUG": None})
    try:
        daemon.start()
        daemon.wait_port(timeout=20)

        def probe(**kw):
            return run_probe(client, daemon.address, probe_file, **kw)

        idle = probe(count=args.samples)
        rss_idle = status_kib(daemon.pid, "VmRSS")
        log_before = log_bytes(daemon)
        peak = [rss_idle]
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], status_kib(daemon.pid, "VmRSS"))
                except OSError:
                    return
                done.wait(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        started = time.monotonic()
        flood = subprocess.Popen(
            ["runuser", "-u", args.account, "--", PYTHON,
             os.path.join(HERE, "foreign_client.py"), "--port", str(daemon.port),
             "--seconds", str(args.seconds), "--bodies", str(args.bodies),
             "--bombs", str(args.bombs), "--pipelines", str(args.pipelines)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1)  # the flood fills up
        loaded = probe(seconds=max(1, args.seconds - 2))
        flood_out, flood_err = flood.communicate(timeout=args.seconds + 120)
        flood_seconds = time.monotonic() - started
        done.set()
        sampler.join()
        alive = daemon.running()
        hwm = status_kib(daemon.pid, "VmHWM") if alive else 0
        calls_after, other_after = log_bytes(daemon)
        written = other_after - log_before[1]
        calls_written = calls_after - log_before[0]
        after = probe(count=args.samples) if alive else {}

        for line in flood_out.splitlines():
            print("flood_" + line)
        if flood_err:
            sys.stderr.write(flood_err[-2000:])
        rss_peak = max(peak[0], hwm)
        per_minute = written * 60.0 / flood_seconds
        idle_p99 = idle.get("getversion_p99_us", 0)
        flood_p99 = loaded.get("getversion_p99_us", 0)
        print("daemon alive after the flood: %s" % alive)
        print("RSS: idle %.1f MiB, peak %.1f MiB (target < 100 MiB)"
              % (rss_idle / 1024, rss_peak / 1024))
        print("log: %d bytes in %.0f s = %.2f MiB a minute (target < 1 MiB), besides %d bytes of "
              "the owner's own per-call lines" % (written, flood_seconds, per_minute / (1 << 20),
                                                 calls_written))
        print("GetVersion p99: idle %.0f us, under the flood %.0f us: %.1fx (target <= 10x); "
              "failures under the flood %d"
              % (idle_p99, flood_p99, flood_p99 / idle_p99 if idle_p99 else 0,
                 loaded.get("failures", -1)))
        if after:
            print("after the flood: GetVersion p99 %.0f us, failures %d"
                  % (after.get("getversion_p99_us", 0), after.get("failures", -1)))
        return {"rss_peak_kib": rss_peak, "log_per_minute": per_minute, "idle_p99_us": idle_p99,
                "flood_p99_us": flood_p99, "p99_ratio": flood_p99 / idle_p99 if idle_p99 else 0}
    finally:
        daemon.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SRC, "build", "default"))
    ap.add_argument("--binary", default=None, help="wukd to run (default: the build's)")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--bodies", type=int, default=12)
    ap.add_argument("--bombs", type=int, default=4)
    ap.add_argument("--pipelines", type=int, default=4)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--account", default="wukflood%d" % (os.getpid() % 100000))
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: it adds a throw-away account")
    build = os.path.abspath(args.build)
    binary = os.path.abspath(args.binary or os.path.join(build, "cmd", "wukd", "wukd"))
    client = os.path.join(build, "bench", "flood", "flood_client")
    if not os.access(client, os.X_OK):
        sys.exit("missing %s: build first (cmake --build --preset default)" % client)

    made = False
    try:
        pwd.getpwnam(args.account)
    except KeyError:
        subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin",
                        args.account], check=True)
        made = True
    work = tempfile.mkdtemp(prefix="wukd-foreign-flood-")
    probe_file = os.path.join(work, "probe.bin")
    open(probe_file, "wb").close()
    try:
        runs = [run_once(args, binary, client, probe_file) for _ in range(args.runs)]
        if len(runs) > 1:
            med = lambda k: statistics.median(r[k] for r in runs)
            print()
            print("medians of %d runs: RSS peak %.1f MiB, log %.2f MiB a minute, GetVersion p99 "
                  "idle %.0f us, under the flood %.0f us (%.1fx)"
                  % (len(runs), med("rss_peak_kib") / 1024, med("log_per_minute") / (1 << 20),
                     med("idle_p99_us"), med("flood_p99_us"), med("p99_ratio")))
        print("reproduce: %s --build %s --runs %d --seconds %g --bodies %d --bombs %d "
              "--pipelines %d%s"
              % (os.path.relpath(os.path.abspath(__file__), os.getcwd()), build, args.runs,
                 args.seconds, args.bodies, args.bombs, args.pipelines,
                 " --binary " + binary if args.binary else ""))
    finally:
        if made:
            subprocess.run(["userdel", "-f", args.account], capture_output=True)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
