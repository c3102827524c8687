#!/usr/bin/env python3
"""Prints the performance table from the logs of run_all.sh: the JSON line
that each benchmark prints with --json. With two log folders it prints the
figures side by side (before, after).

    bench/perf/table.py LOGDIR [LOGDIR_AFTER]
"""

import json
import os
import statistics
import sys


def load(logdir):
    out = {}
    for name in sorted(os.listdir(logdir)):
        if not name.endswith(".log"):
            continue
        with open(os.path.join(logdir, name)) as f:
            for line in f:
                if line.startswith("JSON "):
                    out.update(json.loads(line[5:]))
    return out


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def rows(r):
    """(figure, daemon, anchor, ratio text, target) of one log folder."""
    out = []
    d = r.get("digest")
    if d:
        m = {k: med(v) for k, v in d.items()}
        out.append(("SHA-256 of a warm 1 GiB file, UploadFile with a wrong digest",
                    "%.2f s" % m["daemon_warm"],
                    "openssl dgst %.2f s; openssl speed ceiling %.2f s" % (m["openssl_warm"],
                                                                          m["ceiling"]),
                    "%.2fx openssl dgst, %.2fx ceiling" % (m["openssl_warm"] / m["daemon_warm"],
                                                            m["ceiling"] / m["daemon_warm"]),
                    ">= 1.3x openssl dgst (within 5% of the ceiling)"))
        if d.get("daemon_cold"):
            out.append(("same, cold (caches dropped)", "%.2f s" % m["daemon_cold"],
                        "dd bs=1M %.2f s (iflag=direct %.2f s)" % (m["dd_cold"],
                                                                   m["dd_direct_cold"]),
                        "%.2fx dd" % (m["dd_cold"] / m["daemon_cold"]), "(reported)"))
        if d.get("wukctl_warm"):
            cold = ("; cold %.2f s (%.2fx dd)" % (m["wukctl_cold"], m["dd_cold"] / m["wukctl_cold"])
                    if d.get("wukctl_cold") else "")
            out.append(("wukctl's own digest of the same file", "warm %.2f s%s" % (
                m["wukctl_warm"], cold), "openssl dgst %.2f s" % m["openssl_warm"],
                "%.2fx openssl dgst" % (m["openssl_warm"] / m["wukctl_warm"]), "(reported)"))
    p = r.get("poll")
    if p:
        g = lambda ph, k, q: med([x[ph][k][q] for x in p]) / 1000  # noqa: E731  ms
        ratio = med([x["load"]["progress_us"]["p99"] / x["load"]["ref_us"]["p99"] for x in p])
        out.append(("ProgressUploadFile p99 while four 256 MiB files upload",
                    "%.2f ms (p50 %.2f; idle p99 %.2f%s)" % (
                        g("load", "progress_us", "p99"), g("load", "progress_us", "p50"),
                        g("idle", "progress_us", "p99"),
                        "; handler's own p99 %.3f ms" % (
                            med([x["handler"]["load"]["p99"] for x in p]) / 1000)
                        if "handler" in p[0] else ""),
                    "grpc++ GetVersion p99 same moments %.2f ms (idle %.2f)" % (
                        g("load", "ref_us", "p99"), g("idle", "ref_us", "p99")),
                    "%.2fx the grpc++ server" % ratio, "<= 1.0x the grpc++ server"))
    u = r.get("upload")
    if u:
        k = lambda key: med([x.get(key) for x in u])  # noqa: E731
        out.append(("CPU seconds of the upload phase of 1 GiB (call return to ACTIVE)",
                    "%.2f s" % k("upload_cpu"), "four curls, same parts: %.2f s%s" % (
                        k("curl_cpu"), "; a curl a part: %.2f s" % k("curlpp_cpu")
                        if u[0].get("curlpp_cpu") else ""),
                    "%.2fx curl" % med([x["upload_cpu"] / x["curl_cpu"] for x in u]),
                    "<= 0.9x curl"))
        aws = "; aws s3 cp 16MB x4 %.2f s" % k("aws_s") if u[0].get("aws_s") else ""
        out.append(("1 GiB upload, call return to ACTIVE", "%.2f s" % k("upload_s"),
                    "four curls %.2f s%s%s" % (k("curl_s"), "; a curl a part %.2f s" % k(
                        "curlpp_s") if u[0].get("curlpp_s") else "", aws),
                    "%.2fx curl (curl time / ours)" % med([x["curl_s"] / x["upload_s"] for x in u]),
                    ">= 1.0x curl, kept"))
    rpc = r.get("rpc")
    if rpc:
        out.append(("GetVersion via h2load, 1x1, 4x16 (and 1x64)",
                    ", ".join("%.0f/s" % rpc[s]["daemon_rate"] for s in ("1x1", "4x16", "1x64")),
                    "grpc++ " + ", ".join("%.0f/s" % rpc[s]["grpcpp_rate"]
                                          for s in ("1x1", "4x16", "1x64")),
                    ", ".join("%.2fx" % rpc[s]["ratio"] for s in ("1x1", "4x16", "1x64")),
                    ">= 1.3x at both"))
    sc = r.get("scale")
    if sc:
        for n, runs in sorted(sc["large"].items(), key=lambda kv: int(kv[0])):
            gib = int(n) * 0.25
            a_s = [x.get("dgst_s", 0) + x["curl_s"] for x in runs]
            a_cpu = [x.get("dgst_cpu", 0) + x["curl_cpu"] for x in runs]
            out.append(("scale: %s x 256 MiB at once" % n,
                        "%.2f s, CPU %.2f s (%.2f s/GiB), %d threads, %.0f MiB" % (
                            med([x["total_s"] for x in runs]), med([x["cpu"] for x in runs]),
                            med([x["cpu"] for x in runs]) / gib,
                            med([x["threads"] for x in runs]), med([x["rss_mib"] for x in runs])),
                        "%s openssl dgst then %s x 4 curls: %.2f s, CPU %.2f s (%.2f s/GiB)" % (
                            n, n, med(a_s), med(a_cpu), med(a_cpu) / gib),
                        "time %.2fx, CPU %.2fx the tools" % (
                            med([a / x["total_s"] for a, x in zip(a_s, runs)]),
                            med([x["cpu"] / a for a, x in zip(a_cpu, runs)])),
                        "linear in N"))
        for n, runs in sorted(sc["small"].items(), key=lambda kv: int(kv[0])):
            out.append(("scale: %s x 64 KiB back to back" % n,
                        "%.2f s to all ACTIVE, CPU %.2f s, %d threads, %.0f MiB" % (
                            med([x["total_s"] for x in runs]), med([x["cpu"] for x in runs]),
                            med([x["threads"] for x in runs]), med([x["rss_mib"] for x in runs])),
                        "aws s3 cp --recursive %.2f s" % med([x["aws_s"] for x in runs]),
                        "%.2fx aws (aws time / ours)" % med([x["aws_s"] / x["total_s"]
                                                            for x in runs]),
                        "linear in the count"))
    return out


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    tables = [rows(load(d)) for d in sys.argv[1:]]
    if len(tables) == 1:
        print("| figure | daemon | anchor (same run) | ratio | target |")
        print("|---|---|---|---|---|")
        for row in tables[0]:
            print("| %s |" % " | ".join(row))
        return
    before = {row[0]: row for row in tables[0]}
    print("| figure | before | before anchor | before ratio | after | after anchor | after ratio "
          "| target |")
    print("|---|---|---|---|---|---|---|---|")
    for row in tables[1]:
        b = before.get(row[0], (row[0], "n/a", "n/a", "n/a", row[4]))
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (row[0], b[1], b[2], b[3], row[1],
                                                             row[2], row[3], row[4]))


if __name__ == "__main__":
    main()
