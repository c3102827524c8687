"""wukctl against the real daemon.

NoDaemonTest and DaemonTest need only the built binaries. UploadTest adds
the local S3 gateway (scripts/s3-gateway-start.sh) and the fake platform
(test/fake-platform/start.sh), started once for the class, and reads the
stored objects back with boto3, an independent S3 client.
"""

import base64
import fcntl
import hashlib
import json
import os
import pty
import pwd
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

import wukd_harness as harness

REPO = harness.repo_root()
WUKCTL = os.environ.get("WUKCTL_BINARY",
                        os.path.join(REPO, "build", "default", "cmd", "wukctl", "wukctl"))
RECORD = "warehouses/w1/projects/p1/records/r1"
COMMANDS = ("upload", "progress", "ls", "watch", "cancel", "config", "version")


def wukctl_command(args, address=None, env=None, as_user=None):
    """The command line and environment of one wukctl run; as_user (a pwd
    entry) runs it as that account."""
    run_env = dict(os.environ)
    run_env.pop("WUKD_ADDRESS", None)
    if address:
        run_env["WUKD_ADDRESS"] = "tcp://" + address
    run_env.update(env or {})
    prefix = []
    if as_user and os.getuid() == 0:
        prefix = ["setpriv", "--reuid=%d" % as_user.pw_uid, "--regid=%d" % as_user.pw_gid,
                  "--clear-groups", "--"]
    return prefix + [WUKCTL] + list(args), run_env


def wukctl(args, address=None, env=None, timeout=120, as_user=None):
    cmd, run_env = wukctl_command(args, address, env, as_user)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=run_env,
                          stdin=subprocess.DEVNULL)


def make_account():
    """A throw-away account with a home of its own; the caller removes it."""
    name = "wukc%d%s" % (os.getpid() % 100000, os.urandom(2).hex())
    home = tempfile.mkdtemp(prefix="wukc-home-")
    os.rmdir(home)
    subprocess.run(["useradd", "-m", "-d", home, "-s", "/usr/sbin/nologin", name], check=True)
    return pwd.getpwnam(name)


def wukctl_started(args, address):
    """wukctl running in the background, its output in pipes."""
    cmd, run_env = wukctl_command(args, address)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=run_env, stdin=subprocess.DEVNULL)


def wukctl_on_terminal(args, address, columns=100, timeout=120):
    """Runs wukctl with a pseudo-terminal as standard output; returns (status, output)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
    env = dict(os.environ, WUKD_ADDRESS="tcp://" + address)
    p = subprocess.Popen([WUKCTL] + list(args), stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=slave, env=env, close_fds=True)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 0.5)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the child closed its side
                break
            if not chunk:
                break
            out += chunk
        elif p.poll() is not None:
            break
    os.close(master)
    status = p.wait(timeout=10)
    return status, out.decode("utf-8", "replace")


def closed_port():
    return harness.free_port()  # nothing listens there once the probe is closed


def jwt(claims):
    b = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).rstrip(b"=").decode()
    return b({"alg": "none"}) + "." + b(claims) + ".sig"


def write_file(path, size, seed=b"wukctl"):
    """A file of `size` bytes that differs per seed; returns its SHA-256."""
    h = hashlib.sha256()
    block = hashlib.sha256(seed).digest() * 32768  # 1 MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = block[: min(left, len(block))]
            f.write(chunk)
            h.update(chunk)
            left -= len(chunk)
    return h.hexdigest()


OLDER_DAEMON = "does not offer UploadService"


def has_upload_service(address):
    """Whether the daemon answers UploadService (an older one: Unimplemented)."""
    r = wukctl(["ls"], address=address)
    if r.returncode != 0 and OLDER_DAEMON in r.stderr:
        return False
    if r.returncode != 0:
        raise AssertionError("wukctl ls: %r" % (r,))
    return True


class NoDaemonTest(unittest.TestCase):
    """No daemon at the address: a clear error and status 1 for every command."""

    def test_cannot_reach(self):
        tmp = tempfile.NamedTemporaryFile()
        address = "127.0.0.1:%d" % closed_port()
        folder = tempfile.TemporaryDirectory()
        for args in (["version"], ["config"], ["progress", tmp.name], ["ls"], ["watch"],
                     ["cancel", tmp.name], ["version", "--json"],
                     ["upload", tmp.name, "--record", RECORD, "--to", "storage://b/k"],
                     ["upload", folder.name, "--record", RECORD, "--to", "storage://b/p/"]):
            with self.subTest(args=args):
                r = wukctl(args, address=address)
                self.assertEqual(r.returncode, 1, r)
                self.assertIn("wukctl: cannot reach wukd at tcp://%s: " % address, r.stderr)
                self.assertIn("is wukd running?", r.stderr)

    def test_address_from_option_then_environment_then_default(self):
        env_address = "127.0.0.1:%d" % closed_port()
        opt_address = "127.0.0.1:%d" % closed_port()
        r = wukctl(["version"], address=env_address)
        self.assertIn("cannot reach wukd at tcp://%s:" % env_address, r.stderr)
        r = wukctl(["--address", "tcp://" + opt_address, "version"], address=env_address)
        self.assertIn("cannot reach wukd at tcp://%s:" % opt_address, r.stderr)
        r = wukctl(["version", "--address=tcp://" + opt_address])
        self.assertIn("cannot reach wukd at tcp://%s:" % opt_address, r.stderr)
        r = wukctl(["version"])
        self.assertIn("tcp://127.0.0.1:8091", r.stderr)
        r = wukctl(["version", "--address", "127.0.0.1:80"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("tcp://HOST:PORT", r.stderr)

    def test_help_for_every_command(self):
        for cmd in COMMANDS:
            for args in ([cmd, "--help"], [cmd, "-h"], ["--help", cmd], [cmd, "x", "--json", "-h"]):
                with self.subTest(args=args):
                    r = wukctl(args)
                    self.assertEqual(r.returncode, 0, r)
                    self.assertTrue(r.stdout.startswith("Usage: wukctl " + cmd), r.stdout)
                    # Every command documents the options every command takes.
                    for option in ("--json", "--address ADDR", "-h, --help"):
                        self.assertIn("\n  " + option + " ", r.stdout)
                    self.assertEqual(r.stderr, "")
        r = wukctl(["--help"])
        self.assertEqual(r.returncode, 0)
        for cmd in COMMANDS:
            self.assertIn("\n  " + cmd + " ", r.stdout)
        # An unknown command with a help request shows the overview.
        self.assertEqual(wukctl(["frobnicate", "--help"]).stdout, r.stdout)

    def test_usage_errors(self):
        f = tempfile.NamedTemporaryFile()
        for args, text in (
            ([], "no command given"),
            (["frobnicate"], "unknown command frobnicate"),
            (["upload"], "upload needs exactly one FILE"),
            (["upload", f.name], "upload needs --record RECORD and --to"),
            (["upload", f.name, "--record", RECORD], "upload needs --record RECORD and --to"),
            (["upload", f.name, "--to"], "option --to needs a value"),
            (["version", "--bogus"], "unknown option --bogus"),
            (["version", "-x"], "unknown option -x"),
            (["version", "--json=maybe"], 'option --json takes true or false, not "maybe"'),
            (["progress"], "progress needs exactly one FILE"),
            (["progress", "a", "b"], "progress needs exactly one FILE"),
            (["cancel"], "cancel needs exactly one FILE"),
            (["ls", "extra"], "ls takes no arguments"),
            (["watch", "--interval", "0"], "--interval takes 1 to 3600 seconds"),
            (["watch", "--interval=soon"], 'option --interval takes a whole number, not "soon"'),
            (["watch", "--interval"], "option --interval needs a value"),
            # A command's own options follow its name.
            (["--record", RECORD, "upload", f.name], "unknown option --record"),
            (["upload", os.path.dirname(f.name), "--record", RECORD, "--to", "storage://b/p/",
              "--name", "n"], "--name and --sha256 apply to a single FILE only"),
        ):
            with self.subTest(args=args):
                r = wukctl(args, address="127.0.0.1:%d" % closed_port())
                self.assertEqual(r.returncode, 2, r)
                self.assertIn("wukctl: " + text, r.stderr)
                self.assertIn("Usage: wukctl", r.stderr)

    def test_files_that_cannot_be_uploaded_fail_before_any_call(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        # The address is closed: these must fail on their own, not on the call
        # (and without reading the pipe or the device for the digest).
        address = "127.0.0.1:%d" % closed_port()
        for path, text in ((os.path.join(d, "missing.bin"), "no such file: "),
                           (fifo, fifo + " is not a regular file"),
                           ("/dev/zero", "/dev/zero is not a regular file")):
            with self.subTest(path=path):
                r = wukctl(["upload", path, "--record", RECORD, "--to", "storage://b/k"],
                           address=address)
                self.assertEqual(r.returncode, 1, r)
                self.assertIn(text, r.stderr)
                self.assertNotIn("cannot reach", r.stderr)


class DaemonTest(unittest.TestCase):
    """A running daemon without platform or object store."""

    TOKEN = jwt({"orgId": "o1", "userId": "u1"})
    SECRET = "storage-secret-value-123"

    @classmethod
    def setUpClass(cls):
        cls.daemon = harness.Daemon(env={
            "WUKD_PLATFORM_ENDPOINT": "http://127.0.0.1:%d" % closed_port(),
            "WUKD_PLATFORM_ACCESSTOKEN": cls.TOKEN,
            "WUKD_STORAGE_ACCESSKEYID": "key-id-1",
            "WUKD_STORAGE_ACCESSKEYSECRET": cls.SECRET,
        })
        cls.daemon.start()
        cls.daemon.wait_port()
        cls.dir = tempfile.mkdtemp(prefix="wukctl-test-")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_wukctl(self, args):
        return wukctl(args, address=self.daemon.address)

    def test_version(self):
        r = self.run_wukctl(["version"])
        self.assertEqual(r.returncode, 0, r)
        lines = r.stdout.splitlines()
        self.assertTrue(lines[0].startswith("wukctl v"), r.stdout)
        self.assertIn("wukd v", r.stdout)
        j = self.run_wukctl(["version", "--json"])
        self.assertEqual(j.returncode, 0, j)
        doc = json.loads(j.stdout)
        self.assertEqual(list(doc), ["wukctl", "wukd"])
        self.assertEqual(doc["wukctl"]["title"], lines[0].split(" ", 1)[1])
        self.assertTrue(doc["wukd"]["title"].startswith("v"), doc)

    def test_progress_as_json(self):
        path = os.path.join(self.dir, "never-json.bin")
        write_file(path, 10)
        for args in (["progress", path, "--json"], ["--json", "progress", path]):
            with self.subTest(args=args):
                r = self.run_wukctl(args)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(json.loads(r.stdout), {
                    "path": path, "uploadState": "UPLOAD_STATE_UNSPECIFIED",
                    "progressPercentage": 0})

    def test_upload_service_commands(self):
        """ls, watch and cancel on a daemon that knows no upload; on an older
        daemon, the same commands say that it lacks UploadService."""
        path = os.path.join(self.dir, "never-cancel.bin")
        write_file(path, 10)
        if not has_upload_service(self.daemon.address):
            for args in (["ls"], ["ls", "--json"], ["watch"], ["cancel", path]):
                with self.subTest(args=args):
                    r = self.run_wukctl(args)
                    self.assertEqual(r.returncode, 1, r)
                    self.assertEqual(r.stdout, "")
                    self.assertIn("wukctl: wukd at tcp://%s cannot " % self.daemon.address,
                                  r.stderr)
                    self.assertIn(OLDER_DAEMON, r.stderr)
            return
        r = self.run_wukctl(["ls"])
        self.assertEqual((r.returncode, r.stdout), (0, "No uploads.\n"), r)
        r = self.run_wukctl(["ls", "--json"])
        self.assertEqual(json.loads(r.stdout), {"uploads": []})
        # Nothing runs: watch shows the table once and ends.
        r = self.run_wukctl(["watch"])
        self.assertEqual((r.returncode, r.stdout), (0, "No uploads.\n"), r)
        r = self.run_wukctl(["cancel", path])
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, "wukctl: wukd knows no upload of %s\n" % path)

    def test_config_yaml_and_json_without_credentials(self):
        r = self.run_wukctl(["config"])
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("address: tcp://%s\n" % self.daemon.address, r.stdout)
        self.assertIn("platform:\n  endpoint: http://127.0.0.1:", r.stdout)
        self.assertIn("accessKeyId: key-id-1", r.stdout)
        j = self.run_wukctl(["config", "--json"])
        self.assertEqual(j.returncode, 0, j)
        conf = json.loads(j.stdout)
        self.assertEqual(conf["address"], "tcp://" + self.daemon.address)
        self.assertEqual(conf["storage"]["accessKeyId"], "key-id-1")
        for out in (r.stdout, j.stdout):
            self.assertNotIn(self.TOKEN, out)
            self.assertNotIn(self.SECRET, out)
            self.assertNotIn("accessToken", out)
            self.assertNotIn("accessKeySecret", out)

    def test_progress_of_a_file_never_uploaded(self):
        path = os.path.join(self.dir, "never.bin")
        write_file(path, 100)
        r = self.run_wukctl(["progress", path])
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, "0.00% UPLOAD_STATE_UNSPECIFIED\n")
        # A relative path is made absolute by wukctl, not by the daemon (whose
        # working directory is elsewhere).
        r = subprocess.run([WUKCTL, "--address", "tcp://" + self.daemon.address, "progress",
                            "never.bin"], cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(r.stdout, "0.00% UPLOAD_STATE_UNSPECIFIED\n", r.stderr)

    def test_progress_of_files_below_folders_named_like_files(self):
        # The daemon removes only the leading "files/" of the name wukctl sends.
        for rel in ("files/a.bin", "profiles/x.bin", "files/files/b.bin"):
            with self.subTest(rel=rel):
                path = os.path.join(self.dir, "below", rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write_file(path, 10)
                r = self.run_wukctl(["progress", path])
                self.assertEqual((r.returncode, r.stdout), (0, "0.00% UPLOAD_STATE_UNSPECIFIED\n"),
                                 r.stderr)

    def test_progress_of_a_missing_file_prints_the_daemons_error(self):
        path = os.path.join(self.dir, "missing.bin")
        r = self.run_wukctl(["progress", path])
        self.assertEqual(r.returncode, 1, r)
        self.assertTrue(r.stderr.startswith(
            "wukctl: Get file abs path failed: File not exist: "), r.stderr)
        self.assertIn(path, r.stderr)

    def test_upload_the_daemon_refuses_prints_its_error(self):
        path = os.path.join(self.dir, "refused.bin")
        write_file(path, 1000)
        for record, text in (
            ("not-a-record",
             "Upload file failed: invalid project name: parse record name: "
             "no match found for given string"),
            # The platform is down: the credentials request fails.
            (RECORD, "Upload file failed: get security token failed: "),
        ):
            with self.subTest(record=record):
                r = self.run_wukctl(["upload", path, "--record", record, "--to", "storage://b/k"])
                self.assertEqual(r.returncode, 1, r)
                self.assertIn("wukctl: wukd refused the upload: " + text, r.stderr)
                self.assertNotIn(self.TOKEN, r.stderr + r.stdout)
                p = self.run_wukctl(["progress", path])
                self.assertEqual(p.stdout, "0.00% UPLOAD_STATE_UNSPECIFIED\n")


class Gateway:
    """The local S3 gateway: the test run's shared one when S3GW_ENV names its
    env file (the CTest fixture), else one started for the test class."""

    def __init__(self):
        self.dir = None
        shared = os.environ.get("S3GW_ENV")
        if shared:
            with open(shared) as f:
                self.env = dict(l.strip().split("=", 1) for l in f if "=" in l)
            return
        self.dir = tempfile.mkdtemp(prefix="wukctl-s3gw-")
        os.rmdir(self.dir)  # the start script wants a new or empty directory
        r = subprocess.run(["bash", os.path.join(REPO, "scripts", "s3-gateway-start.sh"),
                            self.dir], capture_output=True, text=True, timeout=180,
                           env=dict(os.environ, S3GW_MEMSTORE_BYTES=str(2 << 30),
                                    S3GW_READY_TIMEOUT=os.environ.get("S3GW_READY_TIMEOUT", "120")))
        if r.returncode != 0:
            raise RuntimeError("S3 gateway did not start:\n" + r.stderr)
        self.env = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)

    def client(self):
        import boto3
        from botocore.config import Config
        return boto3.client(
            "s3", endpoint_url="https://" + self.env["S3GW_ENDPOINT"],
            aws_access_key_id=self.env["S3GW_ACCESS_KEY"],
            aws_secret_access_key=self.env["S3GW_SECRET_KEY"],
            region_name="us-east-1", verify=self.env["S3GW_CA_FILE"],
            config=Config(s3={"addressing_style": "path"}))

    def stop(self):
        if self.dir:
            subprocess.run(["bash", os.path.join(REPO, "scripts", "s3-gateway-stop.sh"),
                            self.dir], timeout=120)


class FakePlatform:
    def __init__(self, config, state_dir):
        self.config_path = os.path.join(state_dir, "platform.json")
        fd = os.open(self.config_path, os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(config, f)
        r = subprocess.run(["bash", os.path.join(REPO, "test", "fake-platform", "start.sh"),
                            "--config", self.config_path], capture_output=True, text=True,
                           timeout=300, env=dict(os.environ, FAKE_PLATFORM_STATE=state_dir))
        if r.returncode != 0:
            raise RuntimeError("fake platform did not start:\n" + r.stderr)
        out = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        self.url, self.pid = out["url"], int(out["pid"])

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        for _ in range(100):
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)


class UploadTest(unittest.TestCase):
    """Uploads to ACTIVE (and FAILED) through the whole chain."""

    # Unique per run: the gateway may be shared with other tests.
    BUCKET = "wukctl_" + os.urandom(4).hex()

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wukctl-upload-")
        cls.gateway = Gateway()
        try:
            cls.s3 = cls.gateway.client()
            cls.s3.create_bucket(Bucket=cls.BUCKET)
            g = cls.gateway.env
            cls.platform = FakePlatform({
                "securityToken": {"accessKeyId": g["S3GW_ACCESS_KEY"],
                                  "accessKeySecret": g["S3GW_SECRET_KEY"], "sessionToken": ""},
                "warehouse": {"storage": {"endpoint": g["S3GW_ENDPOINT"],
                                          "region": "us-east-1"}},
            }, cls.dir)
            env = {
                "WUKD_PLATFORM_ENDPOINT": cls.platform.url,
                "WUKD_PLATFORM_ACCESSTOKEN": jwt({"orgId": "org-1", "userId": "user-1"}),
                "SSL_CERT_FILE": g["S3GW_CA_FILE"],
            }
            cls.env = env
            cls.daemon = harness.Daemon(env=env)
            cls.daemon.start()
            # A second daemon whose uploads are held to a slow rate, so that
            # they can be watched and canceled while under way.
            cls.slow = harness.Daemon(env=dict(env, WUKD_UPLOAD_RATE_LIMIT="4MiB"))
            cls.slow.start()
            cls.daemon.wait_port()
            cls.slow.wait_port()
            cls.upload_service = has_upload_service(cls.daemon.address)
            # wukctl also runs as an unprivileged user below, to meet a file it
            # cannot read (root reads every file).
            os.chmod(cls.dir, 0o755)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ("daemon", "slow", "platform", "gateway"):
            obj = getattr(cls, name, None)
            if obj is not None:
                obj.close() if name in ("daemon", "slow") else obj.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def needs_upload_service(self):
        if not self.upload_service:
            self.skipTest("wukd answers UploadService with Unimplemented")

    def stored_sha256(self, key):
        body = self.s3.get_object(Bucket=self.BUCKET, Key=key)["Body"]
        h = hashlib.sha256()
        for chunk in iter(lambda: body.read(1 << 20), b""):
            h.update(chunk)
        return h.hexdigest()

    def upload_args(self, path, key, *extra):
        return ["upload", path, "--record", RECORD, "--to",
                "storage://%s/%s" % (self.BUCKET, key)] + list(extra)

    def test_multipart_upload_draws_a_bar_on_a_terminal(self):
        path = os.path.join(self.dir, "big.bin")
        digest = write_file(path, 40 << 20, b"big")  # three parts
        status, out = wukctl_on_terminal(self.upload_args(path, "t/big.bin"),
                                         self.daemon.address, columns=100)
        self.assertEqual(status, 0, out)
        self.assertIn("SHA-256 " + digest, out)
        # Redrawn in place: carriage returns and erase-to-end, a bar with cells.
        bars = [s for s in out.split("\r") if s.startswith("Uploading [")]
        self.assertTrue(bars, out)
        self.assertIn("\033[K", out)
        last = bars[-1]
        self.assertIn("[" + "#" * (100 - 73) + "] 100.00%", last)
        self.assertIn("40.0 MiB / 40.0 MiB", last)
        for b in bars:
            self.assertLess(len(b.split("\033[K")[0]), 100, b)
        self.assertIn("State   ACTIVE", out)
        self.assertEqual(self.stored_sha256("t/big.bin"), digest)
        r = wukctl(["progress", path], address=self.daemon.address)
        self.assertEqual(r.stdout, "100.00% ACTIVE\n")

    def test_plain_lines_without_a_terminal(self):
        path = os.path.join(self.dir, "plain.bin")
        digest = write_file(path, 20 << 20, b"plain")  # two parts
        r = wukctl(self.upload_args(path, "t/plain.bin", "--name", "plain data.bin"),
                   address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertNotIn("\r", r.stdout)
        self.assertNotIn("\033", r.stdout)
        lines = r.stdout.splitlines()
        progress = [l for l in lines if l.startswith("Uploading ")]
        self.assertTrue(progress, r.stdout)
        self.assertTrue(progress[-1].startswith("Uploading 100.00%  20.0 MiB / 20.0 MiB"),
                        progress[-1])
        self.assertEqual(lines[-1], "State   ACTIVE")
        self.assertEqual(self.stored_sha256("t/plain.bin"), digest)

    def test_small_file_and_a_changed_file_uploaded_again(self):
        # Whole-file path, then the same path again after it changed and grew
        # into a multipart upload. The second upload starts from an ACTIVE
        # state; wukctl must report the new upload's end, so the new object is
        # there the moment it returns.
        path = os.path.join(self.dir, "small.bin")
        first = write_file(path, 3000, b"first")
        r = wukctl(self.upload_args(path, "t/small-1.bin"), address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.stored_sha256("t/small-1.bin"), first)
        second = write_file(path, 18 << 20, b"second")
        r = wukctl(self.upload_args(path, "t/small-2.bin"), address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.stored_sha256("t/small-2.bin"), second)
        self.assertIn("Uploading 100.00%  18.0 MiB / 18.0 MiB", r.stdout)

    def test_file_below_a_folder_named_files(self):
        path = os.path.join(self.dir, "files", "profiles", "inner.bin")
        os.makedirs(os.path.dirname(path))
        digest = write_file(path, 5000, b"inner")
        r = wukctl(self.upload_args(path, "t/inner.bin"), address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("File    %s (" % path, r.stdout)
        self.assertEqual(r.stdout.splitlines()[-1], "State   ACTIVE")
        self.assertEqual(self.stored_sha256("t/inner.bin"), digest)
        p = wukctl(["progress", path], address=self.daemon.address)
        self.assertEqual(p.stdout, "100.00% ACTIVE\n", p.stderr)

    def test_new_upload_of_an_active_path_reports_its_own_end(self):
        # The path's last upload is ACTIVE at 100%; the new one is accepted
        # and then fails (no such bucket). wukctl must report the new one's
        # end, never the old success.
        path = os.path.join(self.dir, "again.bin")
        write_file(path, 4000, b"again")
        r = wukctl(self.upload_args(path, "t/again.bin"), address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                r = wukctl(["upload", path, "--record", RECORD, "--to",
                            "storage://no_such_bucket/again.bin"], address=self.daemon.address)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(r.stdout.splitlines()[-1], "State   FAILED", r.stdout)
                self.assertIn("wukctl: the upload failed", r.stderr)
                # Back to ACTIVE for the next attempt.
                r = wukctl(self.upload_args(path, "t/again.bin"), address=self.daemon.address)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.stdout.splitlines()[-1], "State   ACTIVE", r.stdout)

    def test_digest_the_daemon_refuses(self):
        path = os.path.join(self.dir, "wrong.bin")
        actual = write_file(path, 4096, b"wrong")
        wrong = "0" * 64
        r = wukctl(self.upload_args(path, "t/wrong.bin", "--sha256", wrong),
                   address=self.daemon.address)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("wukctl: wukd refused the upload: Upload file failed: "
                      "File sha256 not match, actual: %s, expect: %s" % (actual, wrong), r.stderr)
        self.assertNotIn("State", r.stdout)

    def test_failed_upload_exits_one(self):
        # The bucket does not exist: accepted, then the background upload fails.
        path = os.path.join(self.dir, "nobucket.bin")
        write_file(path, 2048, b"nobucket")
        r = wukctl(["upload", path, "--record", RECORD, "--to", "storage://no_such_bucket/k"],
                   address=self.daemon.address)
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("State   FAILED", r.stdout)
        if self.upload_service:
            # wukd's own reason: the store's answer names the missing bucket.
            self.assertTrue(r.stderr.startswith("wukctl: the upload failed: "), r.stderr)
            self.assertIn("NoSuchBucket", r.stderr)
            self.assertNotIn("wukd's log", r.stderr)
        else:
            self.assertIn("wukctl: the upload failed; wukd's log", r.stderr)
        p = wukctl(["progress", path], address=self.daemon.address)
        self.assertTrue(p.stdout.endswith(" FAILED\n"), p.stdout)

    # -- folders --------------------------------------------------------------

    def make_tree(self, name):
        """A folder with nested files, an empty one, a multipart-sized one,
        links to a file and to a folder, and a named pipe; returns (folder,
        {relative path: digest} of the regular files)."""
        root = os.path.join(self.dir, name)
        os.makedirs(os.path.join(root, "a", "b"))
        files = {}
        for rel, size in (("a/b/c.bin", 3000), ("empty.bin", 0), ("top.bin", 17 << 20)):
            files[rel] = write_file(os.path.join(root, rel), size, rel.encode())
        os.symlink(os.path.join(root, "top.bin"), os.path.join(root, "link-to-file"))
        os.symlink(os.path.join(root, "a"), os.path.join(root, "link-to-folder"))
        os.mkfifo(os.path.join(root, "a", "pipe"))
        return root, files

    def stored_keys(self, prefix):
        listing = self.s3.list_objects_v2(Bucket=self.BUCKET, Prefix=prefix)
        return sorted(o["Key"] for o in listing.get("Contents", []))

    def test_folder_upload_with_a_file_that_fails(self):
        root, files = self.make_tree("tree1")
        locked = os.path.join(root, "a", "locked.bin")
        write_file(locked, 100, b"locked")
        os.chmod(locked, 0)
        # Without the "/": one is added. wukctl and a daemon of its own run as
        # a throw-away account (the daemon serves only its own account and
        # root), so the locked file fails at its digest (root reads every file).
        account = make_account()
        self.addCleanup(subprocess.run, ["userdel", "-r", "-f", account.pw_name],
                        capture_output=True)
        d = harness.Daemon(env=self.env, user=account.pw_name)
        self.addCleanup(d.close)
        d.start()
        d.wait_port()
        r = wukctl(["upload", root, "--record", RECORD, "--to", "storage://%s/tree1" % self.BUCKET],
                   address=d.address, as_user=account)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr, "wukctl: 1 of 4 files failed\n")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "Uploading 4 files below %s to storage://%s/tree1/, 16 at a time"
                         % (root, self.BUCKET))
        self.assertEqual(lines[-1], "Summary: 3 uploaded (17.0 MiB), 1 failed, 3 skipped")
        # One line per file, in the order they ended.
        self.assertEqual(sorted(lines[1:-1]), [
            "failed   a/locked.bin: open file: open %s: permission denied" % locked,
            "ok       a/b/c.bin (2.9 KiB)",
            "ok       empty.bin (0 B)",
            "ok       top.bin (17.0 MiB)",
            "skipped  a/pipe: a named pipe, not a regular file",
            "skipped  link-to-file: a symbolic link, not followed",
            "skipped  link-to-folder: a symbolic link, not followed",
        ])
        self.assertEqual(self.stored_keys("tree1/"), ["tree1/" + k for k in sorted(files)])
        for rel, digest in files.items():
            self.assertEqual(self.stored_sha256("tree1/" + rel), digest, rel)
        # The file's name within the record is its path below the folder
        # (the gateway keeps the tags of whole-file uploads).
        tags = self.s3.get_object_tagging(Bucket=self.BUCKET, Key="tree1/a/b/c.bin")["TagSet"]
        self.assertIn("a/b/c.bin", [t["Value"] for t in tags if t["Key"].lower() ==
                                    "x-wuk-filename"], tags)

    def test_folder_upload_as_json(self):
        root, files = self.make_tree("tree2")
        r = wukctl(["upload", root, "--record", RECORD, "--json", "--to",
                    "storage://%s/tree2/" % self.BUCKET], address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stderr, "")
        doc = json.loads(r.stdout)
        self.assertEqual((doc["folder"], doc["storageUri"]),
                         (root, "storage://%s/tree2/" % self.BUCKET))
        self.assertEqual((doc["uploaded"], doc["failed"], doc["skipped"]), (3, 0, 3))
        by_path = {f["relativePath"]: f for f in doc["files"]}
        self.assertEqual(sorted(by_path), ["a/b/c.bin", "a/pipe", "empty.bin", "link-to-file",
                                           "link-to-folder", "top.bin"])
        for rel, digest in files.items():
            f = by_path[rel]
            self.assertEqual((f["result"], f["uploadState"], f["sha256"], f["error"]),
                             ("ok", "ACTIVE", digest, ""), f)
            self.assertEqual(f["storageUri"], "storage://%s/tree2/%s" % (self.BUCKET, rel))
            self.assertEqual(self.stored_sha256("tree2/" + rel), digest)
        self.assertEqual(by_path["link-to-file"]["result"], "skipped")
        self.assertEqual(self.stored_keys("tree2/"), ["tree2/" + k for k in sorted(files)])

    def test_single_upload_as_json(self):
        path = os.path.join(self.dir, "json.bin")
        digest = write_file(path, 5000, b"json")
        r = wukctl(self.upload_args(path, "t/json.bin", "--json"), address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(json.loads(r.stdout), {
            "path": path, "storageUri": "storage://%s/t/json.bin" % self.BUCKET,
            "record": RECORD, "filename": "json.bin", "sha256": digest, "size": 5000,
            "result": "ok", "uploadState": "ACTIVE", "error": ""})
        # A refusal: the document, and the reason on standard error.
        r = wukctl(self.upload_args(path, "t/json.bin", "--json", "--sha256", "0" * 64),
                   address=self.daemon.address)
        self.assertEqual(r.returncode, 1, r)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["result"], "failed")
        self.assertIn("File sha256 not match", doc["error"])
        self.assertIn("wukctl: wukd refused the upload: ", r.stderr)

    # -- UploadService: the bar on bytes, ls, watch, cancel -------------------

    def start_slow_upload(self, name, size=40 << 20):
        """An upload through the rate-limited daemon, under way on return:
        (path, digest, the wukctl process)."""
        path = os.path.join(self.dir, name)
        digest = write_file(path, size, name.encode())
        proc = wukctl_started(self.upload_args(path, "slow/" + name), self.slow.address)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            r = wukctl(["ls", "--json"], address=self.slow.address)
            ups = [u for u in json.loads(r.stdout)["uploads"] if u["path"] == path]
            if ups and ups[0]["running"] and ups[0]["bytesSent"] > 0:
                return path, digest, proc
            # (the message is built only on failure: communicate() waits for the end)
            if proc.poll() is not None:
                self.fail("the upload ended before it was seen under way: %r" %
                          (proc.communicate(),))
            time.sleep(0.2)
        self.fail("the upload of %s did not get under way" % path)

    def test_bar_follows_the_bytes_sent(self):
        self.needs_upload_service()
        path = os.path.join(self.dir, "bytes.bin")
        write_file(path, 40 << 20, b"bytes")  # parts of 16 MiB: 40%, 80%, 100%
        status, out = wukctl_on_terminal(self.upload_args(path, "t/bytes.bin"),
                                         self.slow.address, columns=100)
        self.assertEqual(status, 0, out)
        percents = set()
        for frame in out.split("\r"):
            if frame.startswith("Uploading ["):
                percents.add(float(frame.split("]", 1)[1].split("%", 1)[0]))
        # Between the parts' ends too, not only at them.
        self.assertTrue(percents - {0.0, 40.0, 80.0, 100.0}, sorted(percents))
        self.assertIn(100.0, percents)

    def test_ls_shows_the_uploads(self):
        self.needs_upload_service()
        path = os.path.join(self.dir, "listed.bin")
        write_file(path, 6000, b"listed")
        r = wukctl(self.upload_args(path, "t/listed.bin"), address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        r = wukctl(["ls"], address=self.daemon.address)
        self.assertEqual(r.returncode, 0, r)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["STATE", "PROGRESS", "SIZE", "RATE", "ETA", "PATH"])
        row = [l for l in lines if l.endswith("  " + path)]
        self.assertEqual(len(row), 1, r.stdout)
        self.assertEqual(row[0].split()[:6], ["ACTIVE", "100.00%", "5.9", "KiB", "--", "--"])
        j = wukctl(["ls", "--json"], address=self.daemon.address)
        ups = [u for u in json.loads(j.stdout)["uploads"] if u["path"] == path]
        self.assertEqual(len(ups), 1, j.stdout)
        u = ups[0]
        self.assertEqual((u["uploadState"], u["bytesTotal"], u["running"], u["secondsLeft"]),
                         ("ACTIVE", 6000, False, None))
        self.assertIsNotNone(u["startTime"])
        self.assertIsNotNone(u["endTime"])

    def test_watch_on_a_terminal_until_the_uploads_end(self):
        self.needs_upload_service()
        path, _, upload = self.start_slow_upload("watched.bin")
        status, out = wukctl_on_terminal(["watch"], self.slow.address, columns=120)
        self.assertEqual(status, 0, out)
        self.assertEqual(upload.wait(timeout=120), 0, upload.communicate())
        # Drawn in place: each redraw moves back up over the table and erases.
        frames = out.split("\r\033[J")[1:]
        self.assertGreater(len(frames), 1, out)
        for frame in frames[:-1]:
            table = frame.split("\033[")[0]
            self.assertTrue(frame.endswith("\033[%dA" % table.count("\n")), repr(frame))
        self.assertRegex(frames[0], r"TRANSMITTING +\d+\.\d\d% +40\.0 MiB +"
                         r"(?:[\d.]+ [KM]iB/s|--) +\S+ +" + re.escape(path))
        self.assertRegex(frames[-1], r"ACTIVE +100\.00% +40\.0 MiB +-- +-- +" + re.escape(path))
        for line in out.replace("\r", "\n").splitlines():
            self.assertLess(len(line.split("\033[")[0]), 120, line)

    def test_watch_without_a_terminal_prints_changed_tables(self):
        self.needs_upload_service()
        path, _, upload = self.start_slow_upload("watched-plain.bin", 16 << 20)
        r = wukctl(["watch"], address=self.slow.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(upload.wait(timeout=120), 0)
        self.assertNotIn("\033", r.stdout)
        rows = [[l for l in table.splitlines() if l.endswith("  " + path)]
                for table in r.stdout.split("\n\n")]
        self.assertTrue(rows[0][0].startswith("TRANSMITTING "), r.stdout)
        self.assertTrue(rows[-1][0].startswith("ACTIVE "), r.stdout)
        for a, b in zip(r.stdout.split("\n\n"), r.stdout.split("\n\n")[1:]):
            self.assertNotEqual(a, b)
        # Nothing runs any more: one line, and the end.
        j = wukctl(["watch", "--json"], address=self.slow.address)
        self.assertEqual(j.returncode, 0, j)
        self.assertEqual(len(j.stdout.splitlines()), 1, j.stdout)
        self.assertFalse(any(u["running"] for u in json.loads(j.stdout)["uploads"]))

    def test_cancel_stops_a_running_upload(self):
        self.needs_upload_service()
        path, digest, upload = self.start_slow_upload("canceled.bin", 24 << 20)
        r = wukctl(["cancel", path], address=self.slow.address)
        self.assertEqual((r.returncode, r.stdout), (0, "Canceled the upload of %s\n" % path), r)
        out, err = upload.communicate(timeout=60)
        self.assertEqual(upload.returncode, 1, (out, err))
        self.assertRegex(err, r"^wukctl: the upload (was canceled|failed|stopped)")
        j = wukctl(["ls", "--json"], address=self.slow.address)
        self.assertFalse([u for u in json.loads(j.stdout)["uploads"]
                          if u["path"] == path and u["running"]], j.stdout)
        # The next upload of the file goes through to the end.
        r = wukctl(self.upload_args(path, "slow/canceled.bin"), address=self.slow.address)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.stored_sha256("slow/canceled.bin"), digest)

if __name__ == "__main__":
    unittest.main()
