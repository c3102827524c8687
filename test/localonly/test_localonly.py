"""Only this machine's clients, and only the daemon's own account (or root),
are served: the built wukd binary (private home, test/harness) against
independent clients: curl (gRPC-Web over HTTP/1.1, h2c upgrade, HTTP/2 with
prior knowledge), nghttp, grpc++ (localonly_grpc_client), Connect for Node,
wukctl, and headless Chromium driven by playwright-core.

A refused request must never reach a handler: the daemon then writes no
"finished unary call" line and no handler's own line, and one warning line per
refused request.

Suites: HostOriginTest, AccountTest (throw-away accounts; needs root),
NodeClientTest and BrowserTest (npm packages; slow).
"""

import http.server
import json
import os
import pwd
import re
import shutil
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

from wukd_harness import Daemon, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
GRPC_CLIENT = os.environ.get("LOCALONLY_GRPC_CLIENT", "")
WUKCTL = os.environ.get("WUKCTL_BINARY", "")
NODE_CLIENT_DIR = os.environ.get("NODE_CLIENT_DIR", "")
DESCRIPTOR_SET = os.environ.get("DESCRIPTOR_SET", "")
BROWSER_DIR = os.environ.get("BROWSER_DIR", os.path.join(HERE, "browser"))
RESULTS_DIR = os.environ.get("LOCALONLY_RESULTS_DIR", tempfile.gettempdir())

SERVICES = "/veltora.wukd.v1alpha1.services."
VERSION = SERVICES + "VersionService/GetVersion"
CONFIGS = SERVICES + "ConfigService/ListConfigs"
EMPTY_FRAME = b"\0\0\0\0\0"
GRPC_WEB_OK = b"\x80\x00\x00\x00\x10grpc-status: 0\r\n"
ALLOWED_HOSTS = "box.lan, Wukd.Example"

CALL_LINE = "finished unary call"
HANDLER_LINE = "Get file abs path failed"  # ProgressUploadFile's own error line


def as_user(user, cmd):
    return (["runuser", "-u", user, "--"] if user else []) + cmd


class Answer:
    def __init__(self, out):
        body, _, code = out.rpartition(b"\n")
        self.body = body
        self.status = int(code) if code.isdigit() else 0

    def __repr__(self):
        return "Answer(%d, %r)" % (self.status, self.body[:200])


def curl(url, *options, data=EMPTY_FRAME, user=None, prefix=(), web=True):
    """One call with curl; the answer's body and status (0: no answer)."""
    headers = (["-H", "content-type: application/grpc-web+proto"] if web else
               ["-H", "content-type: application/grpc", "-H", "te: trailers"])
    cmd = list(prefix) + as_user(user, ["curl", "-sS", "--max-time", "10", "-o", "-",
                                        "-w", "\n%{http_code}", "--data-binary", "@-"]
                                  + headers + list(options) + [url])
    p = subprocess.run(cmd, input=data, capture_output=True, timeout=30)
    return Answer(p.stdout)


def grpc_calls(target, *calls, user=None, prefix=()):
    """localonly_grpc_client's lines, one per call, all on one channel."""
    p = subprocess.run(list(prefix) + as_user(user, [GRPC_CLIENT, target] + list(calls)),
                       capture_output=True, text=True, timeout=60)
    return p.stdout.splitlines()


def count(log, text):
    return sum(text in line for line in log.splitlines())


def refusal_lines(log):
    return [l for l in log.splitlines() if "Refused request: " in l]


class LogDelta:
    """The log lines a block of calls added."""

    def __init__(self, daemon):
        self.daemon = daemon

    def __enter__(self):
        self.start = len(self.daemon.log_text())
        return self

    def __exit__(self, *exc):
        # Warning lines are written before the answer goes out; give the file
        # a moment anyway.
        time.sleep(0.1)
        self.text = self.daemon.log_text()[self.start:]
        return False


def daemon_env():
    # No platform: a handler that got this far fails at a closed local port.
    return {"WUKD_ALLOWED_HOSTS": ALLOWED_HOSTS,
            "WUKD_PLATFORM_ENDPOINT": "http://127.0.0.1:%d" % free_port()}


def start_daemon(test, **kw):
    env = daemon_env()
    env.update(kw.pop("env", {}))
    d = Daemon(env=env, **kw)
    test.addCleanup(d.close)
    d.start()
    return d


class HostOriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon(env=dict(daemon_env(), WUKD_PLATFORM_ACCESSTOKEN="secret-token"))
        cls.d.start()
        cls.d.wait_port()
        cls.port = cls.d.port
        cls.base = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.d.close()

    def test_allowed_clients_are_served(self):
        p = self.port
        web_cases = [
            [],
            ["-H", "Host: localhost:%d" % p],
            ["-H", "Host: LOCALHOST"],
            ["-H", "Host: box.lan:%d" % p],
            ["-H", "Host: wukd.example."],
            ["-H", "Host: [::1]:%d" % p],
            ["-H", "Host: 10.1.2.3"],
            ["-H", "Origin: http://localhost:3000"],
            ["-H", "Origin: http://127.0.0.1:5173"],
            ["-H", "Origin: https://[::1]"],
            ["-H", "Origin: http://box.lan:%d" % p],
        ]
        with LogDelta(self.d) as delta:
            for options in web_cases:
                for mode in ("--http1.1", "--http2", "--http2-prior-knowledge"):
                    with self.subTest(mode=mode, options=options):
                        a = curl(self.base + VERSION, mode, *options)
                        self.assertEqual(a.status, 200, a)
                        self.assertTrue(a.body.endswith(GRPC_WEB_OK), a)
            for mode in ("--http2", "--http2-prior-knowledge"):
                with self.subTest(native=mode):
                    a = curl(self.base + VERSION, mode, web=False)
                    self.assertEqual(a.status, 200, a)
                    self.assertIn(b"v0.0.0", a.body)
            frame = os.path.join(self.d.home, "frame")
            with open(frame, "wb") as f:
                f.write(EMPTY_FRAME)
            for flags in (["-u"], []):
                with self.subTest(nghttp=flags):
                    out = subprocess.run(["nghttp", "-v"] + flags + [
                        "-H", "content-type: application/grpc", "-H", "te: trailers",
                        "-d", frame, self.base + VERSION], capture_output=True, text=True,
                        timeout=30).stdout
                    self.assertIn(":status: 200", out)
                    self.assertIn("grpc-status: 0", out)
            lines = grpc_calls("127.0.0.1:%d" % p, "version", "configs", "version@localhost",
                               "configs@box.lan:%d" % p)
            self.assertEqual(lines, ["version OK v0.0.0",
                                     "configs OK tcp://127.0.0.1:%d" % p,
                                     "version OK v0.0.0",
                                     "configs OK tcp://127.0.0.1:%d" % p])
        calls = len(web_cases) * 3 + 2 + 2 + 4
        self.assertEqual(count(delta.text, CALL_LINE), calls)
        self.assertEqual(refusal_lines(delta.text), [])

    def test_wukctl_reaches_the_daemon_by_address_and_by_localhost(self):
        if not WUKCTL:
            self.skipTest("WUKCTL_BINARY not set")
        for address in ("tcp://127.0.0.1:%d" % self.port, "tcp://localhost:%d" % self.port):
            with self.subTest(address=address):
                p = subprocess.run([WUKCTL, "version", "--address", address],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("v0.0.0", p.stdout)

    def test_foreign_host_and_origin_are_refused_before_any_call(self):
        p = self.port
        evil = "evil.example:%d" % p
        # (what, command, check of the answer, the warning's refused value)
        cases = [
            ("gRPC-Web, foreign Host",
             lambda: curl(self.base + CONFIGS, "--http1.1", "-H", "Host: " + evil),
             b"http: Host not allowed\n", 'Host \\"%s\\" not allowed' % evil),
            ("gRPC-Web, rebound name in any case",
             lambda: curl(self.base + CONFIGS, "--http1.1", "-H", "Host: EVIL.example"),
             b"http: Host not allowed\n", 'Host \\"EVIL.example\\" not allowed'),
            ("gRPC-Web, foreign Origin",
             lambda: curl(self.base + CONFIGS, "--http1.1", "-H", "Origin: http://" + evil),
             b"http: Origin not allowed\n", 'Origin \\"http://%s\\" not allowed' % evil),
            ("gRPC-Web, Origin null",
             lambda: curl(self.base + CONFIGS, "--http1.1", "-H", "Origin: null"),
             b"http: Origin not allowed\n", 'Origin \\"null\\" not allowed'),
            ("gRPC-Web, IP origin off loopback",
             lambda: curl(self.base + CONFIGS, "--http1.1", "-H", "Origin: http://10.0.0.7"),
             b"http: Origin not allowed\n", 'Origin \\"http://10.0.0.7\\" not allowed'),
            ("CORS preflight from a foreign origin",
             lambda: curl(self.base + CONFIGS, "--http1.1", "-X", "OPTIONS",
                          "-H", "Origin: https://evil.example",
                          "-H", "Access-Control-Request-Method: POST", data=b""),
             b"http: Origin not allowed\n", 'Origin \\"https://evil.example\\" not allowed'),
            ("h2c upgrade, foreign Host",
             lambda: curl(self.base + CONFIGS, "--http2", "-H", "Host: " + evil, web=False),
             b"http: Host not allowed\n", 'Host \\"%s\\" not allowed' % evil),
            ("prior knowledge, foreign :authority",
             lambda: curl(self.base + CONFIGS, "--http2-prior-knowledge", "-H", "Host: " + evil,
                          web=False),
             b"http: Host not allowed\n", ':authority \\"%s\\" not allowed' % evil),
            ("prior knowledge, foreign Origin",
             lambda: curl(self.base + CONFIGS, "--http2-prior-knowledge",
                          "-H", "Origin: http://evil.example", web=False),
             b"http: Origin not allowed\n", 'Origin \\"http://evil.example\\" not allowed'),
            ("gRPC-Web, no Host",
             lambda: curl(self.base + CONFIGS, "--http1.1", "-H", "Host:"),
             b"http: Host not allowed\n", "no Host"),
        ]
        for what, call, body, refused in cases:
            with self.subTest(what):
                with LogDelta(self.d) as delta:
                    a = call()
                self.assertEqual(a.status, 403, a)
                self.assertEqual(a.body, body)
                lines = refusal_lines(delta.text)
                self.assertEqual(len(lines), 1, delta.text)
                self.assertIn("level=warning", lines[0])
                self.assertIn(refused, lines[0])
                self.assertIn("peer=", lines[0])
                self.assertEqual(count(delta.text, CALL_LINE), 0, delta.text)

        with self.subTest("nghttp, foreign :authority"):
            with LogDelta(self.d) as delta:
                out = subprocess.run(["nghttp", "-v", "-H", ":authority: evil.example",
                                      "-H", "content-type: application/grpc",
                                      self.base + SERVICES + "FileService/ProgressUploadFile"],
                                     capture_output=True, text=True, timeout=30).stdout
            self.assertIn(":status: 403", out)
            self.assertIn("http: Host not allowed", out)
            self.assertNotIn("grpc-status", out)
            self.assertEqual(len(refusal_lines(delta.text)), 1, delta.text)
            self.assertEqual(count(delta.text, HANDLER_LINE), 0)

        with self.subTest("grpc++, foreign :authority"):
            with LogDelta(self.d) as delta:
                lines = grpc_calls("127.0.0.1:%d" % p, "configs@" + evil, "progress@evil.example")
            self.assertEqual(len(lines), 2, lines)
            for line in lines:
                self.assertRegex(line, r"^\w+ PERMISSION_DENIED .*403")
            self.assertEqual(len(refusal_lines(delta.text)), 2, delta.text)
            self.assertEqual(count(delta.text, CALL_LINE), 0)
            self.assertEqual(count(delta.text, HANDLER_LINE), 0)

    def test_refusal_logs_the_value_and_nothing_else_of_the_request(self):
        with LogDelta(self.d) as delta:
            a = curl(self.base + CONFIGS, "--http1.1", "-H", "Host: evil.example\tx",
                     "-H", "Authorization: Bearer hunter2", "-H", "Cookie: c=hunter3")
        self.assertEqual(a.status, 403)
        lines = refusal_lines(delta.text)
        self.assertEqual(len(lines), 1)
        self.assertIn('Host \\"evil.example\\\\tx\\" not allowed', lines[0])
        self.assertNotIn("hunter", delta.text)
        self.assertNotIn("secret-token", self.d.log_text())

    def test_connection_goes_on_after_a_refusal(self):
        w = ["-w", "%{http_code} connects=%{num_connects}\n", "-o", "/dev/null"]
        evil = ["-H", "Host: evil.example"]

        def sequence(mode, *requests):
            cmd = ["curl", "-sS", "--max-time", "10"]
            for i, headers in enumerate(requests):
                if i:
                    cmd.append("--next")
                cmd += [mode] + w + headers + ["-H", "content-type: application/grpc-web+proto",
                                               "--data-binary", "@" + frame,
                                               self.base + VERSION]
            return subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout

        frame = os.path.join(self.d.home, "frame")
        with open(frame, "wb") as f:
            f.write(EMPTY_FRAME)
        with self.subTest("HTTP/1.1 keep-alive"):
            # A refused request with a body is answered before its body is
            # read, so its connection ends with the answer.
            self.assertEqual(sequence("--http1.1", evil, [], ["-H", "Origin: null"], []),
                             "403 connects=1\n200 connects=1\n403 connects=0\n200 connects=1\n")
        with self.subTest("HTTP/2 after an upgrade"):
            # (curl 7.88 cannot reuse a prior-knowledge connection; an upgraded
            # one it can.)
            self.assertEqual(sequence("--http2", [], evil, []),
                             "200 connects=1\n403 connects=0\n200 connects=0\n")
        with self.subTest("grpc++ channel"):
            with LogDelta(self.d) as delta:
                lines = grpc_calls("127.0.0.1:%d" % self.port, "version",
                                   "version@evil.example", "version", "configs@evil.example",
                                   "version")
            self.assertEqual([l.split()[1] for l in lines],
                             ["OK", "PERMISSION_DENIED", "OK", "PERMISSION_DENIED", "OK"])
            # Both refusals came from one connection, with a call served between.
            peers = [re.search(r"peer=(\S+)", l).group(1) for l in refusal_lines(delta.text)]
            self.assertEqual(len(peers), 2)
            self.assertEqual(peers[0], peers[1])
            self.assertEqual(count(delta.text, CALL_LINE), 3)


class NodeClientTest(unittest.TestCase):
    """Connect for Node's gRPC-Web client keeps working, over HTTP/1.1 and 2."""

    def test_connect_for_node(self):
        d = start_daemon(self)
        d.wait_port()
        for host in ("127.0.0.1", "localhost"):
            for version in ("1.1", "2"):
                with self.subTest(host=host, http=version):
                    out = subprocess.run(
                        ["node", os.path.join(NODE_CLIENT_DIR, "client.mjs"),
                         "--url", "http://%s:%d" % (host, d.port), "--descriptors", DESCRIPTOR_SET,
                         "--service", "veltora.wukd.v1alpha1.services.VersionService",
                         "--method", "getVersion", "--http", version],
                        capture_output=True, text=True, timeout=60).stdout
                    self.assertIn('"ok":true', out)
                    self.assertIn('"title":"v0.0.0"', out)
        self.assertEqual(refusal_lines(d.log_text()), [])


def make_account(test):
    """A throw-away account with a home of its own, removed afterwards."""
    name = "wukt%d%d" % (os.getpid() % 100000, len(test._accounts))
    home = tempfile.mkdtemp(prefix="wukt-home-")
    os.rmdir(home)
    subprocess.run(["useradd", "-m", "-d", home, "-s", "/usr/sbin/nologin", name], check=True)
    test._accounts.append(name)
    return pwd.getpwnam(name)


class AccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to add throw-away accounts")
        cls._accounts = []
        cls.owner = make_account(cls)   # runs the daemon in one test
        cls.other = make_account(cls)   # never served over loopback

    @classmethod
    def tearDownClass(cls):
        for name in cls._accounts:
            subprocess.run(["userdel", "-r", "-f", name], capture_output=True)

    def assertServed(self, d, host, user, prefix=()):
        a = curl("http://%s:%d%s" % (host, d.port, VERSION), "--http1.1", user=user,
                 prefix=prefix)
        self.assertEqual(a.status, 200, a)
        self.assertTrue(a.body.endswith(GRPC_WEB_OK))
        self.assertEqual(grpc_calls("%s:%d" % (host, d.port), "version", user=user,
                                    prefix=prefix), ["version OK v0.0.0"])

    def assertRefused(self, d, user, prefix=()):
        # The connection is refused when it is accepted, before anything of
        # a request is decoded: HTTP/1.1 with a 403 and the close, HTTP/2
        # with a 403 on its first stream, then GOAWAY.
        with LogDelta(d) as delta:
            for mode in ("--http1.1", "--http2-prior-knowledge"):
                a = curl("http://127.0.0.1:%d%s" % (d.port, CONFIGS), mode, user=user,
                         prefix=prefix)
                self.assertEqual(a.status, 403, a)
                self.assertEqual(a.body, b"http: connection from another account\n")
            p = subprocess.run(list(prefix) + as_user(user, [
                "nghttp", "-v", "http://127.0.0.1:%d%s" % (d.port, CONFIGS)]),
                capture_output=True, text=True, timeout=30)
            self.assertIn(":status: 403", p.stdout)
            self.assertIn("recv GOAWAY frame", p.stdout)
            lines = grpc_calls("127.0.0.1:%d" % d.port, "configs", "progress", user=user,
                               prefix=prefix)
            self.assertEqual(len(lines), 2, lines)
            for line in lines:
                self.assertRegex(line, r"^\w+ PERMISSION_DENIED .*403")
        uid = pwd.getpwnam(user).pw_uid
        lines = refusal_lines(delta.text)
        # One a connection: curl twice, nghttp, and grpc++ (whose second call
        # needs a new connection after the GOAWAY).
        self.assertEqual(len(lines), 5, delta.text)
        for line in lines:
            self.assertIn("level=warning", line)
            self.assertIn("connection from uid %d, not an allowed account" % uid, line)
        self.assertEqual(count(delta.text, CALL_LINE), 0)
        self.assertEqual(count(delta.text, HANDLER_LINE), 0)

    def test_daemon_as_root_serves_root_only(self):
        d = start_daemon(self)
        d.wait_port()
        self.assertServed(d, "127.0.0.1", None)
        self.assertRefused(d, self.other.pw_name)
        self.assertRefused(d, self.owner.pw_name)

    def test_daemon_serves_its_own_account_and_root(self):
        d = start_daemon(self, user=self.owner.pw_name)
        d.wait_port()
        # The daemon runs as the owner: its log and store are in that home.
        self.assertTrue(os.path.exists(d.log_path()))
        self.assertEqual(os.stat(d.log_path()).st_uid, self.owner.pw_uid)
        self.assertServed(d, "127.0.0.1", self.owner.pw_name)
        self.assertServed(d, "127.0.0.1", None)
        self.assertRefused(d, self.other.pw_name)

    def test_peers_off_loopback_are_not_checked(self):
        # A network namespace of our own with a second address, 192.0.2.1
        # (TEST-NET-1), on its loopback device: a peer at that address is not
        # on loopback. No traffic leaves the namespace.
        ns = "wukt-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        inside = ["ip", "netns", "exec", ns]
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(inside + ["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], check=True)
        port = free_port()
        d = start_daemon(self, user=self.owner.pw_name, prefix=inside, port=port,
                         env={"WUKD_ADDRESS": "tcp://0.0.0.0:%d" % port})
        deadline = time.monotonic() + 10
        while "gRPC server is starting" not in d.log_text() or curl(
                "http://192.0.2.1:%d%s" % (d.port, VERSION), "--http1.1",
                prefix=inside).status == 0:
            self.assertLess(time.monotonic(), deadline, d.stderr())
            time.sleep(0.05)
        with LogDelta(d) as delta:
            self.assertServed(d, "192.0.2.1", self.other.pw_name, prefix=inside)
        self.assertEqual(refusal_lines(delta.text), [])
        self.assertRefused(d, self.other.pw_name, prefix=inside)


class StaticSite:
    """The hostile page, served over HTTP/1.0 (one request a connection, so
    that nothing of it is left open once it stops) from 127.0.0.1:port."""

    def __init__(self, port):
        handler = lambda *a: http.server.SimpleHTTPRequestHandler(
            *a, directory=os.path.join(BROWSER_DIR, "page"))
        socketserver.TCPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.server.RequestHandlerClass.log_message = lambda *a: None
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Browser:
    def __init__(self, rules):
        self.proc = subprocess.Popen(["node", os.path.join(BROWSER_DIR, "driver.mjs"),
                                      "--resolver-rules", rules],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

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

    def close(self):
        if self.proc.poll() is None:
            try:
                self.do(op="close")
            finally:
                self.proc.wait(timeout=30)


class BrowserTest(unittest.TestCase):
    """Headless Chromium: a page whose name is rebound to 127.0.0.1 and a page
    on a foreign origin must read none of the daemon's answers, and no
    handler may run. A page on an allowed name does read them (the control)."""

    def test_rebound_and_foreign_pages_read_nothing(self):
        if not shutil.which("chromium"):
            self.fail("chromium is not installed (scripts/install-deps.sh)")
        rebound_port, control_port, foreign_port = free_port(), free_port(), free_port()
        sites = {p: StaticSite(p) for p in (rebound_port, control_port, foreign_port)}
        self.addCleanup(lambda: [s.stop() for s in sites.values() if s.server.socket.fileno() >= 0])
        browser = Browser("MAP evil.example 127.0.0.1, MAP box.lan 127.0.0.1")
        self.addCleanup(browser.close)
        browser.do(op="open", name="rebound", url="http://evil.example:%d/" % rebound_port)
        browser.do(op="open", name="control", url="http://box.lan:%d/" % control_port)
        browser.do(op="open", name="foreign", url="http://evil.example:%d/" % foreign_port)

        # The rebinding: the pages' own servers go away and the daemon comes
        # up on the same ports, so the pages' same-origin requests reach it
        # with Host evil.example:PORT (or box.lan:PORT).
        sites.pop(rebound_port).stop()
        sites.pop(control_port).stop()
        daemon = start_daemon(self, port=rebound_port)
        control = start_daemon(self, port=control_port)
        daemon.wait_port()
        control.wait_port()

        results = {
            "rebound": browser.do(op="attack", name="rebound", base="")["result"],
            "foreign": browser.do(op="attack", name="foreign",
                                  base="http://127.0.0.1:%d" % rebound_port)["result"],
            "control": browser.do(op="attack", name="control", base="")["result"],
        }
        path = os.path.join(RESULTS_DIR, "localonly-browser-results.json")
        with open(path, "w") as f:
            json.dump(results, f, indent=2)
        print("page results (%s):\n%s" % (path, json.dumps(results, indent=2)))

        # After rebinding the page may read its own origin's answers: all of
        # them are the refusal.
        for r in results["rebound"]:
            self.assertEqual((r.get("status"), r.get("text")), (403, "http: Host not allowed\n"), r)
        # Cross-origin: the preflight is refused, so the browser sends no
        # call; the no-cors request goes out but stays unreadable.
        for r in results["foreign"]:
            if r["call"].endswith("no-cors"):
                self.assertEqual((r.get("type"), r.get("status"), r.get("text")),
                                 ("opaque", 0, ""), r)
            else:
                self.assertIn("Failed to fetch", r.get("error", ""), r)
        log = daemon.log_text()
        self.assertEqual(count(log, CALL_LINE), 0, log)
        self.assertEqual(count(log, HANDLER_LINE), 0, log)
        refused = refusal_lines(log)
        self.assertEqual(sum('Host \\"evil.example:%d\\"' % rebound_port in l for l in refused), 5)
        # The foreign page's preflights and its no-cors request.
        self.assertEqual(sum('Origin \\"http://evil.example:%d\\"' % foreign_port in l
                             for l in refused), 5, refused)

        # The control: the same page on an allowed name reads the answers, so
        # the refusals above are the daemon's doing and not the test's.
        by_call = {r["call"]: r for r in results["control"]}
        self.assertEqual(by_call["ListConfigs"]["status"], 200)
        self.assertIn("tcp://127.0.0.1:%d" % control_port, by_call["ListConfigs"]["text"])
        self.assertIn("grpc-status: 0", by_call["GetVersion"]["text"])
        self.assertGreaterEqual(count(control.log_text(), CALL_LINE), 4)


if __name__ == "__main__":
    unittest.main()
