"""Pieces the status page's tests share: requests with curl, the browser
driver (browser/driver.mjs, headless Chromium), the Connect for Node stand-in
of UploadService (connect/upload_service.mjs) and the Connect client of the
daemon's UploadService (connect/call.mjs).

Environment (set by test/statuspage/CMakeLists.txt): WUKD_BINARY, BROWSER_DIR,
CONNECT_DIR, DESCRIPTOR_SET, STATUSPAGE_RESULTS_DIR.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.environ.get("BROWSER_DIR", os.path.join(HERE, "browser"))
CONNECT_DIR = os.environ.get("CONNECT_DIR", os.path.join(HERE, "connect"))
DESCRIPTOR_SET = os.environ.get("DESCRIPTOR_SET", "")
RESULTS_DIR = os.environ.get("STATUSPAGE_RESULTS_DIR", tempfile.gettempdir())


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if len(values) == 1 else values or None

    def __repr__(self):
        return "Answer(%d, %r, %r)" % (self.status, self.headers, self.body[:200])


def curl(url, *options, method="GET"):
    """One request with curl (HTTP/1.1 unless options say otherwise); the
    final answer's status, headers and body (status 0: no answer)."""
    with tempfile.TemporaryDirectory() as tmp:
        head, body = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        method_option = ["-I"] if method == "HEAD" else ["-X", method]
        p = subprocess.run(["curl", "-sS", "--max-time", "10", "-D", head, "-o", body]
                           + method_option + list(options) + [url],
                           capture_output=True, timeout=30)
        if not os.path.exists(head):
            return Answer(0, {}, p.stderr)
        with open(head, "rb") as f:
            raw_head = f.read()
        blocks = [b for b in raw_head.split(b"\r\n\r\n") if b.startswith(b"HTTP/")]
        data = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
        # With -I curl writes the head to the output too; what follows it
        # would be a body.
        if method == "HEAD" and data.startswith(raw_head):
            data = data[len(raw_head):]
    if not blocks:
        return Answer(0, {}, data)
    # An upgrade answers 101 first: the last block is the request's answer.
    lines = blocks[-1].decode("latin1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return Answer(int(lines[0].split()[1]), headers, data)


def wait_until(predicate, timeout, what, interval=0.2):
    """Polls predicate() until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError("%s not within %.0fs (last: %r)" % (what, timeout, last))


def require_browser(test):
    if not shutil.which("chromium"):
        test.fail("chromium is not installed (scripts/install-deps.sh)")


class Browser:
    """browser/driver.mjs: one JSON command a line, one JSON answer each."""

    def __init__(self, resolver_rules=""):
        cmd = ["node", os.path.join(BROWSER_DIR, "driver.mjs")]
        if resolver_rules:
            cmd += ["--resolver-rules", resolver_rules]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def do(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the browser driver ended")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise AssertionError("browser: %s" % answer.get("error"))
        return answer

    def view(self, name):
        return self.do(op="view", name=name)["view"]

    def row(self, name, path):
        """The row of `path` on the page, or None."""
        for r in self.view(name)["rows"]:
            if r["dataPath"] == path:
                return r
        return None

    def screenshot(self, name, file_name):
        path = os.path.join(RESULTS_DIR, file_name)
        self.do(op="screenshot", name=name, file=path)
        return path

    def close(self):
        try:
            if self.proc.poll() is None:
                self.do(op="close")
        finally:
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.proc.wait(timeout=30)


def capture_page(address):
    """The daemon's page as it serves it: body and headers, for a stand-in
    server to serve unchanged."""
    a = curl("http://%s/" % address)
    if a.status != 200:
        raise AssertionError("GET / answered %r" % a)
    skip = {"content-length", "connection", "date", "transfer-encoding"}
    return a.body, {k: v[0] for k, v in a.headers.items() if k not in skip}


class FakeUploadService:
    """connect/upload_service.mjs on a free loopback port, serving `page` with
    `headers` at GET / and answering from set_answers()."""

    def __init__(self, page, headers, answers):
        self.state = tempfile.mkdtemp(prefix="statuspage-fake-")
        paths = {n: os.path.join(self.state, n) for n in
                 ("page.html", "headers.json", "answers.json", "calls.jsonl", "port", "log")}
        self.paths = paths
        with open(paths["page.html"], "wb") as f:
            f.write(page)
        with open(paths["headers.json"], "w") as f:
            json.dump(headers, f)
        self.set_answers(answers)
        self.log = open(paths["log"], "wb")
        self.proc = subprocess.Popen(
            ["node", os.path.join(CONNECT_DIR, "upload_service.mjs"),
             "--descriptors", DESCRIPTOR_SET, "--page", paths["page.html"],
             "--headers", paths["headers.json"], "--config", paths["answers.json"],
             "--record", paths["calls.jsonl"], "--port-file", paths["port"]],
            cwd=CONNECT_DIR, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        port = wait_until(self._port, 30, "the stand-in UploadService listening", 0.05)
        self.origin = "http://127.0.0.1:%d" % port

    def _port(self):
        if self.proc.poll() is not None:
            raise AssertionError("the stand-in UploadService ended: " + self.server_log())
        try:
            with open(self.paths["port"]) as f:
                return int(f.read().strip() or 0)
        except FileNotFoundError:
            return 0

    def set_answers(self, answers):
        tmp = self.paths["answers.json"] + ".tmp"
        with open(tmp, "w") as f:
            json.dump(answers, f)
        os.replace(tmp, self.paths["answers.json"])

    def calls(self, method=None):
        try:
            with open(self.paths["calls.jsonl"]) as f:
                got = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            got = []
        return [c for c in got if method is None or c["method"] == method]

    def server_log(self):
        with open(self.paths["log"], "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.state, ignore_errors=True)


def connect_call(address, method, request=None):
    """One UploadService call to the daemon with Connect for Node (gRPC-Web);
    {"ok": True, "response": {...}} or {"ok": False, "code": ..., "message": ...}."""
    p = subprocess.run(["node", os.path.join(CONNECT_DIR, "call.mjs"), "--url",
                        "http://" + address, "--descriptors", DESCRIPTOR_SET, "--method", method,
                        "--request", json.dumps(request or {})],
                       cwd=CONNECT_DIR, capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("call.mjs failed: " + p.stderr)
    return json.loads(p.stdout)
