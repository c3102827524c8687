"""What the process benchmarks share: which binaries to measure, the test
gateway (a running one named by S3GW_ENV, else one started for the run), the
fake platform, a daemon with a private home (test/harness), the api_probe
client, CPU and memory of a process from /proc, the anchors (curl part
uploads, the AWS CLI) and the medians.

Every benchmark takes the binaries to measure as options, so one benchmark
measures an old and a new build side by side:

    --wukd PATH     the daemon (default BUILD/cmd/wukd/wukd)
    --wukctl PATH   the command-line tool (default BUILD/cmd/wukctl/wukctl)
    --build DIR     where the tools come from (api_probe, grpcpp_version_server,
                    the fake platform's packages); default build/default

Not thread-safe: one benchmark, one thread, except the samplers, which only
read /proc.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(SRC, "test", "harness"), os.path.join(SRC, "test", "e2e")]

import e2e_support as s  # noqa: E402  (after the path set-up above)

MiB = 1 << 20
GiB = 1 << 30
PART = 16 * MiB
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The Debian package's CLI: newer ones send checksums the test gateway refuses.
AWS = os.environ.get("AWS_CLI", "/usr/bin/aws")


def add_common_args(ap, runs=3):
    ap.add_argument("--build", default=os.path.join(SRC, "build", "default"),
                    help="build directory of the tools (api_probe, grpcpp_version_server)")
    ap.add_argument("--wukd", help="daemon binary to measure (default BUILD/cmd/wukd/wukd)")
    ap.add_argument("--wukctl", help="wukctl binary to measure (default BUILD/cmd/wukctl/wukctl)")
    ap.add_argument("--runs", type=int, default=runs, help="runs; medians are reported")
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp"),
                    help="directory for the test files (a disk, not tmpfs)")
    ap.add_argument("--json", action="store_true", help="also print the figures as one JSON line")
    ap.add_argument("--platform-workers", type=int, default=1,
                    help="processes of the fake platform (one Node process answers about 1,500 "
                         "calls a second on a fast machine)")


def resolve(args):
    """Makes the paths in args absolute and checks that the binaries exist."""
    args.build = os.path.abspath(args.build)
    args.wukd = os.path.abspath(args.wukd or os.path.join(args.build, "cmd", "wukd", "wukd"))
    args.wukctl = os.path.abspath(args.wukctl or
                                  os.path.join(args.build, "cmd", "wukctl", "wukctl"))
    args.probe = os.path.join(args.build, "bench", "perf", "api_probe")
    args.reference = os.path.join(args.build, "bench", "rpc", "grpcpp_version_server")
    for p in (args.wukd, args.probe):
        if not os.access(p, os.X_OK):
            raise SystemExit("missing %s: build first (cmake --build --preset default)" % p)
    os.environ["WUKD_BINARY"] = args.wukd
    return args


def reproduce_line():
    return "reproduce: " + " ".join(shlex.quote(a) for a in [sys.executable] + sys.argv)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def percentile(values, q):
    v = sorted(values)
    if not v:
        return float("nan")
    k = min(len(v) - 1, max(0, int(round(q / 100.0 * (len(v) - 1)))))
    return v[k]


def fmt_range(values, unit="", digits=2):
    """"median (min-max)" of the runs."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    f = "%%.%df" % digits
    return (f + "%s (" + f + "-" + f + ")") % (median(values), unit, min(values), max(values))


# -- processes --------------------------------------------------------------

def cpu_seconds(pid):
    """utime + stime of every thread of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def tree_cpu_seconds(pid):
    """cpu_seconds of a process and of its children, theirs, and so on."""
    total = cpu_seconds(pid)
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            continue
        for k in kids:
            try:
                total += tree_cpu_seconds(k)
            except OSError:  # ended meanwhile
                pass
    return total


def status_fields(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


class ProcSampler:
    """Samples a process's thread count and resident memory every interval
    seconds on a thread of its own, and keeps the peaks."""

    def __init__(self, pid, interval=0.02):
        self.pid, self.interval = pid, interval
        self.peak_threads = 0
        self.peak_rss_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                st = status_fields(self.pid)
                self.peak_threads = max(self.peak_threads, int(st["Threads"]))
                self.peak_rss_kib = max(self.peak_rss_kib, int(st["VmRSS"].split()[0]))
            except (OSError, KeyError, ValueError):
                pass
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


def run_timed(cmd, **kw):
    """Runs cmd to its end; returns (wall seconds, CPU seconds of the process
    and its waited-for children, stdout bytes). Raises on failure."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kw)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    err.seek(0)
    stdout, stderr = out.read(), err.read()
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], p.returncode,
                                                   stderr.decode(errors="replace")[-2000:]))
    return wall, ru.ru_utime + ru.ru_stime, stdout


def drop_caches():
    """Writes back and drops the page cache of the whole machine (needs root)."""
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def resident_fraction(path):
    """The share of a file's pages in the page cache (util-linux fincore)."""
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "-o", "RES,SIZE", path],
                         capture_output=True, text=True, check=True).stdout.split()
    res, size = int(out[0]), int(out[1])
    return res / size if size else 1.0


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MiB):
            pass


# -- files ------------------------------------------------------------------

def make_file(path, size, seed):
    """A file of pseudo-random bytes, distinct per seed and per MiB; returns its
    SHA-256. Kept between runs when it is already there with a recorded digest."""
    stamp = path + ".sha256"
    if os.path.exists(path) and os.path.getsize(path) == size and os.path.exists(stamp):
        with open(stamp) as f:
            return f.read().strip()
    sha = s.make_file(path, size, seed=seed)
    with open(stamp, "w") as f:
        f.write(sha)
    return sha


# -- the gateway, the platform, the daemon ------------------------------------

def fake_platform_dir(build):
    d = os.path.join(build, "test", "fake-platform", "node")
    if os.path.isdir(os.path.join(d, "node_modules")):
        return d
    d = os.path.join(SRC, "test", "fake-platform")
    if not os.path.isdir(os.path.join(d, "node_modules")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=d,
                       check=True)
    return d


class Stack:
    """The gateway (the one named by S3GW_ENV, or one started here with
    memstore_bytes of memory), the fake platform answering with it, and one
    daemon at a time. Use as a context manager; everything started here is
    stopped at its end."""

    def __init__(self, args, memstore_bytes=6 * GiB, need_gateway=True):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="wukd-bench-")
        self.gw_dir = None
        self.platform = None
        self.daemon = None
        os.environ["FAKE_PLATFORM_DIR"] = fake_platform_dir(args.build)
        if need_gateway and not os.environ.get("S3GW_ENV"):
            self.gw_dir = os.path.join(self.work, "gw")
            env = dict(os.environ, S3GW_MEMSTORE_BYTES=str(memstore_bytes))
            subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-start.sh"), self.gw_dir],
                           check=True, stdout=subprocess.DEVNULL, env=env)
            os.environ["S3GW_ENV"] = os.path.join(self.gw_dir, "env")
        if need_gateway:
            self.gw = s.Gateway()
            self.gw_conf = os.path.join(
                s.env_file_values(os.environ["S3GW_ENV"])["S3GW_DIR"], "ceph.conf")
        else:
            self.gw = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop_daemon()
        if self.platform:
            self.platform.stop()
        if self.gw_dir:
            subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-stop.sh"), self.gw_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.environ.pop("S3GW_ENV", None)
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def platform_config(self):
        if self.gw:
            return s.ok_platform_config(self.gw)
        # No object store: the platform steps still answer (a digest check).
        return {"securityToken": {"accessKeyId": "AKIDBENCH", "accessKeySecret": "bench-secret",
                                  "sessionToken": "bench-session"},
                "warehouse": {"storage": {"endpoint": "127.0.0.1:9", "region": "us-east-1"}},
                "mode": "ok"}

    def start_daemon(self, env=None):
        """A fresh daemon (private home, empty store) on the fake platform."""
        self.stop_daemon()
        if not self.platform:
            self.platform = s.FakePlatform(self.platform_config(),
                                           workers=getattr(self.args, "platform_workers", 1))

        class GwTrust:  # the one field start_daemon reads
            ca_file = self.gw.ca_file if self.gw else "/etc/ssl/certs/ca-certificates.crt"

        self.daemon = s.start_daemon(self.platform.url, self.gw or GwTrust, env=env)
        return self.daemon

    def stop_daemon(self):
        if self.daemon:
            self.daemon.terminate()
            try:
                self.daemon.wait(timeout=20)
            except Exception:
                pass
            self.daemon.close()
            self.daemon = None

    # -- object store housekeeping --
    def bucket(self, name):
        """Creates the bucket, and on first use warms the gateway up: its
        first multipart upload creates pools and takes seconds."""
        self.gw.bucket(name)
        if not getattr(self, "_warmed", False):
            s3 = self.gw.s3
            up = s3.create_multipart_upload(Bucket=name, Key="warm-up")["UploadId"]
            parts = []
            for n in (1, 2):
                etag = s3.upload_part(Bucket=name, Key="warm-up", UploadId=up, PartNumber=n,
                                      Body=b"w" * (5 * MiB))["ETag"]
                parts.append({"PartNumber": n, "ETag": etag})
            s3.complete_multipart_upload(Bucket=name, Key="warm-up", UploadId=up,
                                         MultipartUpload={"Parts": parts})
            s3.put_object(Bucket=name, Key="warm-up-small", Body=b"w")
            self.empty_bucket(name)
            self._warmed = True
        return name

    def empty_bucket(self, bucket):
        """Deletes every object and open multipart upload, then lets the
        gateway free their memory (deleted data otherwise waits two hours)."""
        s3 = self.gw.s3
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
            for i in range(0, len(keys), 1000):
                s3.delete_objects(Bucket=bucket, Delete={"Objects": keys[i:i + 1000],
                                                         "Quiet": True})
        for u in s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []):
            s3.abort_multipart_upload(Bucket=bucket, Key=u["Key"], UploadId=u["UploadId"])
        subprocess.run(["radosgw-admin", "-c", self.gw_conf, "gc", "process", "--include-all"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def aws_env(self):
        """Environment for the AWS CLI: 16 MiB parts, four at a time."""
        conf = os.path.join(self.work, "aws.conf")
        with open(conf, "w") as f:
            f.write("[default]\ns3 =\n  multipart_threshold = 16MB\n  multipart_chunksize = 16MB\n"
                    "  max_concurrent_requests = 4\n  addressing_style = path\n")
        return dict(os.environ, AWS_CONFIG_FILE=conf, AWS_ACCESS_KEY_ID=self.gw.access_key,
                    AWS_SECRET_ACCESS_KEY=self.gw.secret_key, AWS_DEFAULT_REGION="us-east-1",
                    AWS_CA_BUNDLE=self.gw.ca_file)

    def aws_cp(self, src, dst, recursive=False):
        """`aws s3 cp` of a file (or a folder); returns (wall, CPU) seconds."""
        cmd = [AWS, "--endpoint-url", "https://" + self.gw.endpoint, "s3", "cp", "--quiet",
               "--no-progress", src, dst]
        if recursive:
            cmd.append("--recursive")
        wall, cpu, _ = run_timed(cmd, env=self.aws_env())
        return wall, cpu


# -- the daemon's API through api_probe -----------------------------------------

class Probe:
    def __init__(self, binary, address):
        self.binary, self.address = binary, address

    def _run(self, *args, timeout=3600):
        out = subprocess.run([self.binary] + [str(a) for a in args], capture_output=True,
                             timeout=timeout, check=True).stdout
        return json.loads(out)

    def upload(self, path, sha256, bucket, key):
        return self._run("upload", self.address, "files/" + path, sha256,
                         "storage://%s/%s" % (bucket, key), os.path.basename(path), s.RECORD)

    def upload_list(self, listfile):
        return self._run("upload-list", self.address, listfile, s.RECORD)

    def wait(self, listfile, interval_ms=20, timeout_s=1800):
        return self._run("wait", self.address, interval_ms, timeout_s, listfile,
                         timeout=timeout_s + 60)

    def latency(self, path, ref_address, max_seconds):
        """Starts a latency probe; stop it with stop_latency(proc)."""
        return subprocess.Popen([self.binary, "latency", self.address, "files/" + path,
                                 ref_address or "-", str(max_seconds)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def stop_latency(proc):
    """Stops a latency probe now (closes its standard input); returns its samples."""
    out, _ = proc.communicate(timeout=120)
    return json.loads(out)


def finish_latency(proc):
    """Waits until a latency probe has run its time; returns its samples."""
    out = proc.stdout.read()
    proc.stdin.close()
    proc.wait(timeout=120)
    return json.loads(out)


def write_list(path, entries):
    """entries: (file path, sha256, bucket, key)."""
    with open(path, "w") as f:
        for p, sha, bucket, key in entries:
            f.write("files/%s\t%s\tstorage://%s/%s\t%s\n" % (p, sha, bucket, key,
                                                             os.path.basename(p)))


# -- the curl anchor --------------------------------------------------------------

def split_parts(path, dest):
    """Cuts a file into 16 MiB part files (not timed); returns their paths."""
    os.makedirs(dest, exist_ok=True)
    subprocess.run(["split", "-b", str(PART), "-d", "-a", "4", path, os.path.join(dest, "p")],
                   check=True)
    parts = sorted(os.listdir(dest))
    return [os.path.join(dest, p) for p in parts]


class CurlUpload:
    """A multipart upload of pre-cut parts by `workers` curl processes, each
    sending its share of the parts one after another over one connection
    (--aws-sigv4, UNSIGNED-PAYLOAD, as the daemon signs). Like the daemon's,
    its time runs from the initiation (boto3) to the completion (boto3)."""

    def __init__(self, stack, bucket, key, parts, workers=4):
        self.stack, self.bucket, self.key, self.parts = stack, bucket, key, parts
        self.workers = workers
        self.upload_id = None
        self.procs = []

    def start(self):
        gw = self.stack.gw
        bucket, key = self.bucket, self.key
        self.upload_id = gw.s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
        for w in range(self.workers):
            cmd = ["curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                   "%s:%s" % (gw.access_key, gw.secret_key), "-H",
                   "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--cacert", gw.ca_file, "-w",
                   "%{http_code} %header{etag}\\n"]
            mine = [(i + 1, p) for i, p in enumerate(self.parts) if i % self.workers == w]
            for n, p in mine:
                cmd += ["-T", p, "-o", "/dev/null", "https://%s/%s/%s?partNumber=%d&uploadId=%s"
                        % (gw.endpoint, bucket, key, n, self.upload_id)]
            out = tempfile.TemporaryFile()
            err = tempfile.TemporaryFile()
            self.procs.append((subprocess.Popen(cmd, stdout=out, stderr=err,
                                                stdin=subprocess.DEVNULL), out, err,
                               [n for n, _ in mine]))

    def wait(self):
        """Waits for the curls; returns their CPU seconds (user + system)."""
        cpu = 0.0
        etags = {}
        for p, out, err, numbers in self.procs:
            _, status, ru = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            cpu += ru.ru_utime + ru.ru_stime
            out.seek(0)
            err.seek(0)
            lines = out.read().decode().split()
            if p.returncode != 0:
                raise RuntimeError("curl failed: " + err.read().decode(errors="replace"))
            for n, (code, etag) in zip(numbers, zip(lines[0::2], lines[1::2])):
                if code != "200":
                    raise RuntimeError("curl part %d: HTTP %s" % (n, code))
                etags[n] = etag
        parts = [{"PartNumber": n, "ETag": etags[n]} for n in sorted(etags)]
        self.stack.gw.s3.complete_multipart_upload(
            Bucket=self.bucket, Key=self.key, UploadId=self.upload_id,
            MultipartUpload={"Parts": parts})
        return cpu


def curl_uploads(stack, bucket, jobs, workers=4):
    """Runs several CurlUploads at once (jobs: (key, parts)), each initiated
    on a thread of its own as the daemon does; returns (wall, CPU)."""
    ups = [CurlUpload(stack, bucket, key, parts, workers) for key, parts in jobs]
    t0 = time.monotonic()
    starts = [threading.Thread(target=u.start) for u in ups]
    for t in starts:
        t.start()
    for t in starts:
        t.join()
    if any(u.upload_id is None for u in ups):
        raise RuntimeError("curl anchor: an initiation failed")
    cpu = sum(u.wait() for u in ups)
    return time.monotonic() - t0, cpu


def curl_per_part(stack, bucket, key, parts, parallel=4):
    """The parts of one multipart upload, one curl process a part (a new
    connection each), `parallel` at a time; returns (wall, CPU)."""
    gw = stack.gw
    t0 = time.monotonic()
    upload_id = gw.s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
    todo = list(enumerate(parts, start=1))
    etags, cpu = {}, [0.0]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                n, p = todo.pop(0)
            cmd = ["curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                   "%s:%s" % (gw.access_key, gw.secret_key), "-H",
                   "x-amz-content-sha256: UNSIGNED-PAYLOAD", "--cacert", gw.ca_file, "-w",
                   "%header{etag}", "-T", p, "-o", "/dev/null",
                   "https://%s/%s/%s?partNumber=%d&uploadId=%s" % (gw.endpoint, bucket, key, n,
                                                                   upload_id)]
            _, c, out = run_timed(cmd)
            with lock:
                etags[n] = out.decode().strip()
                cpu[0] += c

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    gw.s3.complete_multipart_upload(
        Bucket=bucket, Key=key, UploadId=upload_id,
        MultipartUpload={"Parts": [{"PartNumber": n, "ETag": etags[n]} for n in sorted(etags)]})
    return time.monotonic() - t0, cpu[0]


def print_header(title, args):
    print("== %s" % title)
    print("wukd %s" % args.wukd)
    print("load at start %s, %d runs" % (loadavg(), args.runs))


class PerfRecord:
    """`perf record` of the whole machine while the block runs, when out is
    set, with the daemon's PID written to OUT.pid for the report: attached to
    one process (-p), perf misses the threads that process starts later, and
    every upload starts its own. Software clock (this machine's hardware
    counters may be missing), DWARF call graphs. Read it with
    `perf report -i OUT --pid $(cat OUT.pid) --no-children --sort dso,sym`.
    BENCH_PERF_FREQ (samples a second) and BENCH_PERF_CALLGRAPH=0 (a flat
    profile, far smaller) change the defaults."""

    def __init__(self, pid, out, call_graph=True, freq=199, off_cpu=False):
        freq = int(os.environ.get("BENCH_PERF_FREQ", freq))
        call_graph = call_graph and os.environ.get("BENCH_PERF_CALLGRAPH", "1") != "0"
        self.cmd = None
        if out:
            with open(out + ".pid", "w") as f:
                f.write("%d\n" % pid)
            events = ["-e", "cpu-clock", "-F", str(freq)]
            if off_cpu:
                # Where threads leave the CPU: perf sched / perf script read these.
                events += ["-e", "sched:sched_switch", "-e", "sched:sched_wakeup"]
            self.cmd = ["perf", "record", "-q", "-a"] + events + ["-o", out] + (
                ["--call-graph", "dwarf,8192"] if call_graph else [])
        self.proc = None

    def __enter__(self):
        if self.cmd:
            self.proc = subprocess.Popen(self.cmd, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # until perf has set up its events on every CPU
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.send_signal(2)  # SIGINT: perf writes its file and exits
            self.proc.wait(timeout=300)
        return False
