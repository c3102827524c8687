"""Pieces the end-to-end tests share: the test object store (a Ceph RADOS
Gateway, read from the env file its start script writes), the fake platform
(Connect for Node, started here with its own answer and record files), the
grpc++ FileService client, a gRPC-Web client on curl, test files, tokens and
a daemon started through the private-home harness.

Environment (set by test/e2e/CMakeLists.txt): S3GW_ENV (env file of the
gateway), FAKE_PLATFORM_DIR (server.js with its node_modules), E2E_CLIENT
(the grpc++ client binary), WUKD_BINARY.
"""

import base64
import hashlib
import json
import os
import re
import shlex
import struct
import subprocess
import tempfile
import time
import urllib.parse

import boto3
import botocore.config

from wukd_harness import Daemon, repo_root

ORG_ID = "org-e2e-42"
USER_ID = "user-e2e-7"
RECORD = "warehouses/wh1/projects/proj2/records/rec3"
PART = 16 * 1024 * 1024


def env_file_values(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            line = line[len("export "):] if line.startswith("export ") else line
            k, v = line.split("=", 1)
            parts = shlex.split(v)
            values[k] = parts[0] if parts else ""
    return values


class Gateway:
    """The running test gateway and a boto3 client for it."""

    def __init__(self):
        path = os.environ.get("S3GW_ENV")
        if not path or not os.path.exists(path):
            raise RuntimeError("S3GW_ENV does not name the gateway's env file: %r" % path)
        v = env_file_values(path)
        self.endpoint = v["S3GW_ENDPOINT"]
        self.access_key = v["S3GW_ACCESS_KEY"]
        self.secret_key = v["S3GW_SECRET_KEY"]
        self.ca_file = v["S3GW_CA_FILE"]
        options = {"s3": {"addressing_style": "path"}, "retries": {"max_attempts": 2}}
        try:
            # Newer botocore sends aws-chunked checksum bodies by default,
            # which this gateway refuses; ask for checksums only when needed.
            config = botocore.config.Config(request_checksum_calculation="when_required",
                                            response_checksum_validation="when_required",
                                            **options)
        except TypeError:
            config = botocore.config.Config(**options)
        self.s3 = boto3.client(
            "s3", endpoint_url="https://" + self.endpoint, verify=self.ca_file,
            aws_access_key_id=self.access_key, aws_secret_access_key=self.secret_key,
            region_name="us-east-1", config=config)

    def bucket(self, name):
        try:
            self.s3.create_bucket(Bucket=name)
        except self.s3.exceptions.BucketAlreadyOwnedByYou:
            pass
        except self.s3.exceptions.BucketAlreadyExists:
            pass
        return name

    def read(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def tags(self, bucket, key):
        got = self.s3.get_object_tagging(Bucket=bucket, Key=key)["TagSet"]
        return {t["Key"]: t["Value"] for t in got}

    def sha256_of(self, bucket, key):
        body = self.s3.get_object(Bucket=bucket, Key=key)["Body"]
        h = hashlib.sha256()
        for chunk in iter(lambda: body.read(1 << 20), b""):
            h.update(chunk)
        return h.hexdigest()

    def open_uploads(self, bucket):
        return self.s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])


SESSION_TOKEN = "FwoGZXIvYXdzE2e2eSessionTokenValue0123456789"


def ok_platform_config(gw, session_token=SESSION_TOKEN):
    """Answers that point the daemon at the gateway with its own keys."""
    return {
        "securityToken": {"accessKeyId": gw.access_key, "accessKeySecret": gw.secret_key,
                          "sessionToken": session_token},
        "warehouse": {"storage": {"endpoint": gw.endpoint, "region": "us-east-1"}},
        "mode": "ok",
    }


class FakePlatform:
    """The fake platform on a free loopback port, with an answer file that can
    be rewritten between calls and a record of every request it received."""

    def __init__(self, config, workers=1):
        """workers > 1: served by that many processes (benchmarks)."""
        self.dir = os.environ.get("FAKE_PLATFORM_DIR") or os.path.join(
            repo_root(), "test", "fake-platform")
        self.state = tempfile.mkdtemp(prefix="e2e-fake-platform-")
        self.config_path = os.path.join(self.state, "config.json")
        self.record_path = os.path.join(self.state, "requests.jsonl")
        self.port_path = os.path.join(self.state, "port")
        self.set_config(config)
        self.log = open(os.path.join(self.state, "server.log"), "wb")
        self.proc = subprocess.Popen(
            ["node", os.path.join(self.dir, "server.js"), "--config", self.config_path,
             "--record", self.record_path, "--port-file", self.port_path,
             "--workers", str(workers)],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not (os.path.exists(self.port_path) and os.path.getsize(self.port_path) > 0):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("fake platform did not start: " + self.server_log())
            time.sleep(0.05)
        with open(self.port_path) as f:
            self.port = int(f.read().strip())
        self.url = "http://127.0.0.1:%d" % self.port

    def set_config(self, config):
        tmp = self.config_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(config, f)
        os.replace(tmp, self.config_path)

    def requests(self):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def clear_requests(self):
        if os.path.exists(self.record_path):
            os.remove(self.record_path)

    def server_log(self):
        with open(os.path.join(self.state, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def headers_of(request):
    """The recorded request's headers as a list of (lower-case name, value)."""
    raw = request["rawHeaders"]
    return [(raw[i].lower(), raw[i + 1]) for i in range(0, len(raw), 2)]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(org=ORG_ID, user=USER_ID, sig="c2lnbmF0dXJlLWUyZS1zZWNyZXQ"):
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"orgId": org, "userId": user}).encode())
    return "%s.%s.%s" % (header, payload, sig)


def make_file(path, size, seed=0):
    """Writes size pseudo-random bytes (distinct per seed) and returns the
    lower-case hex SHA-256."""
    h = hashlib.sha256()
    block = hashlib.sha256(b"e2e-%d" % seed).digest() * 32768  # 1 MiB
    with open(path, "wb") as f:
        left, i = size, 0
        while left > 0:
            # Vary every MiB so that no two parts are equal.
            chunk = struct.pack(">QQ", seed, i) + block[16:]
            chunk = chunk[:min(left, len(chunk))]
            f.write(chunk)
            h.update(chunk)
            left -= len(chunk)
            i += 1
    return h.hexdigest()


class Client:
    """The grpc++ FileService client (native gRPC, prior knowledge)."""

    def __init__(self, address):
        self.address = address
        self.binary = os.environ.get("E2E_CLIENT") or os.path.join(
            repo_root(), "build", "default", "test", "e2e", "e2e_file_client")

    def _run(self, *args, timeout=400):
        out = subprocess.run([self.binary, self.address] + [str(a) for a in args],
                             capture_output=True, timeout=timeout, check=True)
        return json.loads(out.stdout)

    def upload(self, path, sha256, storage_uri, filename="data.bin", record=RECORD, name=None):
        r = self._run("upload", "files/" + path if name is None else name, sha256, storage_uri,
                      filename, record)
        return r["code"], r["message"]

    def progress(self, path, deadline_ms=30000, name=None):
        return self._run("progress", "files/" + path if name is None else name, deadline_ms)

    def wait_state(self, path, state, timeout=300, daemon=None):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.progress(path)
            if last["code"] != 0:
                break
            if last["state"] == state:
                return last
            if last["state"] == "FAILED" and state != "FAILED":
                break
            time.sleep(0.2)
        raise AssertionError("%s did not reach %s; last answer %r%s" % (
            path, state, last, "\nlog tail:\n" + daemon.log_text()[-4000:] if daemon else ""))


# -- gRPC-Web on curl -------------------------------------------------------

def _pb_string(field, text):
    data = text.encode()
    out = bytearray([(field << 3) | 2])
    n = len(data)
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            break
    return bytes(out) + data


def upload_request_bytes(name, sha256, storage_uri, filename, record):
    return (_pb_string(1, name) + _pb_string(2, sha256) + _pb_string(3, storage_uri) +
            _pb_string(4, filename) + _pb_string(5, record))


def grpc_web_call(address, method, message):
    """One binary gRPC-Web call over HTTP/1.1 with curl. Returns (http status,
    list of data-frame payloads, trailer dict with lower-case names)."""
    body = b"\x00" + struct.pack(">I", len(message)) + message
    with tempfile.NamedTemporaryFile(delete=False) as req:
        req.write(body)
    try:
        out = subprocess.run(
            ["curl", "-sS", "--http1.1", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
             "-H", "Content-Type: application/grpc-web+proto", "-H", "X-Grpc-Web: 1",
             "--data-binary", "@" + req.name,
             "http://%s/veltora.wukd.v1alpha1.services.FileService/%s" % (address, method)],
            capture_output=True, timeout=400, check=True).stdout
    finally:
        os.remove(req.name)
    payload, _, code = out.rpartition(b"\n")
    frames, trailers = [], {}
    i = 0
    while i + 5 <= len(payload):
        flag = payload[i]
        n = struct.unpack(">I", payload[i + 1:i + 5])[0]
        data = payload[i + 5:i + 5 + n]
        i += 5 + n
        if flag & 0x80:
            for line in data.decode("latin1").split("\r\n"):
                if ":" in line:
                    k, v = line.split(":", 1)
                    trailers[k.strip().lower()] = v.strip()
        else:
            frames.append(data)
    return int(code), frames, trailers


def grpc_web_status(trailers):
    return (int(trailers.get("grpc-status", "-1")),
            urllib.parse.unquote(trailers.get("grpc-message", "")))


# -- the daemon ---------------------------------------------------------------

def make_account():
    """A throw-away account with a home of its own (pwd entry); the caller
    removes it with remove_account."""
    import pwd
    name = "wuke%d%s" % (os.getpid() % 100000, os.urandom(2).hex())
    home = tempfile.mkdtemp(prefix="wuke-home-")
    os.rmdir(home)
    subprocess.run(["useradd", "-m", "-d", home, "-s", "/usr/sbin/nologin", name], check=True)
    return pwd.getpwnam(name)


def remove_account(account):
    subprocess.run(["userdel", "-r", "-f", account.pw_name], capture_output=True)


def start_daemon(platform_url, gw, token=None, debug=False, env=None, home=None, readonly=(),
                 user=None, prefix=()):
    """A daemon with a private home, pointed at the fake platform and trusting
    the gateway's CA. `home` reuses another daemon's home directory;
    `readonly` names directories of the home the daemon sees read-only;
    `user` runs it as that account; `prefix` runs before the daemon
    (prlimit, say)."""
    e = {
        "WUKD_PLATFORM_ENDPOINT": platform_url,
        "WUKD_PLATFORM_ACCESSTOKEN": make_token() if token is None else token,
        "SSL_CERT_FILE": gw.ca_file,
        "WUK_DEBUG": "1" if debug else None,
        "WUK_PLATFORM_ACCESSTOKEN": None,
    }
    e.update(env or {})
    d = Daemon(env=e, readonly=readonly, user=user, prefix=prefix)
    if home is not None:
        import shutil
        shutil.rmtree(d.home)
        d.home = home
        d.cwd = home
        d.keep_home = True
    d.start()
    d.wait_port(timeout=20)
    return d


def log_messages(text):
    """The msg values of the daemon's key=value log lines, in order."""
    return [m for _, m in log_entries(text)]


def log_entries(text):
    """(level, msg) of the daemon's key=value log lines, in order."""
    out = []
    for line in text.splitlines():
        lv = re.search(r'\blevel=(\w+)', line)
        if not lv:
            continue
        m = re.search(r'\bmsg=("(?:[^"\\]|\\.)*"|\S*)', line)
        v = ""
        if m:
            v = m.group(1)
            if v.startswith('"'):
                v = json.loads(v) if _json_ok(v) else v[1:-1]
        out.append((lv.group(1), v))
    return out


def _json_ok(v):
    try:
        json.loads(v)
        return True
    except ValueError:
        return False


def trace_requests(log_text):
    """Request heads of the S3 trace in the debug log: a list of (request
    line, {lower-case header name: value})."""
    out = []
    msgs = log_messages(log_text)
    i = 0
    while i < len(msgs):
        if msgs[i] == "---------START-HTTP---------" and i + 1 < len(msgs):
            line = msgs[i + 1]
            headers = {}
            j = i + 2
            while j < len(msgs) and msgs[j] != "" and msgs[j] != "---------END-HTTP---------":
                if ":" in msgs[j]:
                    k, v = msgs[j].split(":", 1)
                    headers[k.strip().lower()] = v.strip()
                j += 1
            out.append((line, headers))
            i = j
        i += 1
    return out
