#!/usr/bin/env python3
"""Where one process's CPU went in a `perf record -a` file of the benchmarks
(--perf-dir): the share of its samples by DSO, then the top symbols.

    bench/perf/perf_top.py DIR/upload.perf.data [--top 25]

The PID comes from DATA.pid (written by the benchmark). `perf report --pid`
can keep only some of the process's threads' samples; this reads every
sample of `perf script` and keeps those whose PID (thread group) matches.
"""

import argparse
import collections
import os
import re
import subprocess

LINE = re.compile(r"\s*(\d+)\s+([0-9a-f]+)\s+(.*)\s+\((.*)\)\s*$")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("data")
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    pid = open(args.data + ".pid").read().strip()
    out = subprocess.run(["perf", "script", "-i", args.data, "-F", "pid,ip,sym,dso", "-G"],
                         capture_output=True, text=True, check=True).stdout
    by_dso = collections.Counter()
    by_sym = collections.Counter()
    total = 0
    for line in out.splitlines():
        m = LINE.match(line)
        if not m or m.group(1) != pid:
            continue
        dso = m.group(4)
        by_dso[os.path.basename(dso)] += 1
        by_sym[(os.path.basename(dso), m.group(3).strip())] += 1
        total += 1
    if total == 0:
        raise SystemExit("no samples of PID %s in %s" % (pid, args.data))
    print("%d samples of PID %s" % (total, pid))
    for dso, n in by_dso.most_common(12):
        print("  %5.1f%%  %s" % (100.0 * n / total, dso))
    print("top symbols")
    for (dso, sym), n in by_sym.most_common(args.top):
        print("  %5.1f%%  %-24s %s" % (100.0 * n / total, dso, sym))


if __name__ == "__main__":
    main()
