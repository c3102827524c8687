"""Only this machine's clients, and only the daemon's own account (or root),
are served: the built wukd binary (private home, test/harness) against
independent clients: curl (gRPC-Web over HTTP/1.1, h2c upgrade, HTTP/2 with
prior knowledge), nghttp, grpc++ (localonly_grpc_client), Connect for Node,
wukctl, and headless Chromium driven by playwright-core.

A refused request must never reach a handler: the daemon then writes no
"finished unary call" line and no handler's own line. Refusals are logged once
per source and reason in 10 s, then counted: the cases that check a refusal's
own line send from a loopback address of their own (curl --interface).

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
# The version text the build gave the daemon, which GetVersion answers with.
with open(os.environ["WUKD_VERSION_FILE"]) as f:
    BUILD_VERSION = f.read().strip()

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


def curl(url, *options, data=EMPTY_FRAME, user=None, prefix=(), web=True, source=None):
    """One call with curl, from the loopback address `source` when given;
    the answer's body and status (0: no answer)."""
    headers = (["-H", "content-type: application/grpc-web+proto"] if web else
               ["-H", "content-type: application/grpc", "-H", "te: trailers"])
    if source:
        headers += ["--interface", source]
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
                    self.assertIn(BUILD_VERSION.encode(), a.body)
            frame = os.path.join(self.d.home, "frame")
            with open(frame, "wb") as f:
                f.write(EMPTY_FRAME)
            for flags in (["-u"], []):
                with self.subTest(nghttp=flags):
                    # nghttp prints the answer's body as it is: the version
                    # message's timestamp is binary.
                    out = subprocess.run(["nghttp", "-v"] + flags + [
                        "-H", "content-type: application/grpc", "-H", "te: trailers",
                        "-d", frame, self.base + VERSION], capture_output=True, text=True,
                        errors="replace", timeout=30).stdout
                    self.assertIn(":status: 200", out)
                    self.assertIn("grpc-status: 0", out)
            lines = grpc_calls("127.0.0.1:%d" % p, "version", "configs", "version@localhost",
                               "configs@box.lan:%d" % p)
            self.assertEqual(lines, ["version OK " + BUILD_VERSION,
                                     "configs OK tcp://127.0.0.1:%d" % p,
                                     "version OK " + BUILD_VERSION,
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
                self.assertIn(BUILD_VERSION, p.stdout)

    def test_foreign_host_and_origin_are_refused_before_any_call(self):
        p = self.port
        evil = "evil.example:%d" % p
        # (what, command, check of the answer, the warning's refused value)
        cases = [
            ("gRPC-Web, foreign Host",
             lambda src: curl(self.base + CONFIGS, "--http1.1", "-H", "Host: " + evil,
                              source=src),
             b"http: Host not allowed\n", 'Host \\"%s\\" not allowed' % evil),
            ("gRPC-Web, rebound name in any case",
             lambda src: curl(self.base + CONFIGS, "--http1.1", "-H", "Host: EVIL.example",
                              source=src),
             b"http: Host not allowed\n", 'Host \\"EVIL.example\\" not allowed'),
            ("gRPC-Web, foreign Origin",
             lambda src: curl(self.base + CONFIGS, "--http1.1", "-H", "Origin: http://" + evil,
                              source=src),
             b"http: Origin not allowed\n", 'Origin \\"http://%s\\" not allowed' % evil),
            ("gRPC-Web, Origin null",
             lambda src: curl(self.base + CONFIGS, "--http1.1", "-H", "Origin: null",
                              source=src),
             b"http: Origin not allowed\n", 'Origin \\"null\\" not allowed'),
            ("gRPC-Web, IP origin off loopback",
             lambda src: curl(self.base + CONFIGS, "--http1.1", "-H", "Origin: http://10.0.0.7",
                              source=src),
             b"http: Origin not allowed\n", 'Origin \\"http://10.0.0.7\\" not allowed'),
            ("CORS preflight from a foreign origin",
             lambda src: curl(self.base + CONFIGS, "--http1.1", "-X", "OPTIONS",
                              "-H", "Origin: https://evil.example",
                              "-H", "Access-Control-Request-Method: POST", data=b"",
                              source=src),
             b"http: Origin not allowed\n", 'Origin \\"https://evil.example\\" not allowed'),
            ("h2c upgrade, foreign Host",
             lambda src: curl(self.base + CONFIGS, "--http2", "-H", "Host: " + evil, web=False,
                              source=src),
             b"http: Host not allowed\n", 'Host \\"%s\\" not allowed' % evil),
            ("prior knowledge, foreign :authority",
             lambda src: curl(self.base + CONFIGS, "--http2-prior-knowledge",
                              "-H", "Host: " + evil, web=False, source=src),
             b"http: Host not allowed\n", ':authority \\"%s\\" not allowed' % evil),
            ("prior knowledge, foreign Origin",
             lambda src: curl(self.base + CONFIGS, "--http2-prior-knowledge",
                              "-H", "Origin: http://evil.example", web=False, source=src),
             b"http: Origin not allowed\n", 'Origin \\"http://evil.example\\" not allowed'),
            ("gRPC-Web, no Host",
             lambda src: curl(self.base + CONFIGS, "--http1.1", "-H", "Host:", source=src),
             b"http: Host not allowed\n", "no Host"),
        ]
        for i, (what, call, body, refused) in enumerate(cases):
            with self.subTest(what):
                with LogDelta(self.d) as delta:
                    a = call("127.0.0.%d" % (20 + i))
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
            # From 127.0.0.1, whose Host refusals the tests before may have
            # logged already in this interval.
            self.assertLessEqual(len(refusal_lines(delta.text)), 1, delta.text)
            self.assertEqual(count(delta.text, HANDLER_LINE), 0)

        with self.subTest("grpc++, foreign :authority"):
            with LogDelta(self.d) as delta:
                lines = grpc_calls("127.0.0.1:%d" % p, "configs@" + evil, "progress@evil.example")
            self.assertEqual(len(lines), 2, lines)
            for line in lines:
                self.assertRegex(line, r"^\w+ PERMISSION_DENIED .*403")
            self.assertLessEqual(len(refusal_lines(delta.text)), 1, delta.text)
            self.assertEqual(count(delta.text, CALL_LINE), 0)
            self.assertEqual(count(delta.text, HANDLER_LINE), 0)

    def test_refusal_logs_the_value_and_nothing_else_of_the_request(self):
        with LogDelta(self.d) as delta:
            a = curl(self.base + CONFIGS, "--http1.1", "-H", "Host: evil.example\tx",
                     "-H", "Authorization: Bearer hunter2", "-H", "Cookie: c=hunter3",
                     source="127.0.0.15")
        self.assertEqual(a.status, 403)
        lines = refusal_lines(delta.text)
        self.assertEqual(len(lines), 1)
        self.assertIn('Host \\"evil.example\\\\tx\\" not allowed', lines[0])
        self.assertNotIn("hunter", delta.text)
        self.assertNotIn("secret-token", self.d.log_text())

    def test_a_flood_of_refusals_is_logged_once_then_counted(self):
        # (source, headers, the reason in the summary)
        floods = [("127.0.0.41", ["-H", "Host: evil.example"], "Host not allowed"),
                  ("127.0.0.42", ["-H", "Origin: null"], "Origin not allowed")]
        with LogDelta(self.d) as delta:
            for source, headers, _ in floods:
                for _ in range(25):
                    a = curl(self.base + VERSION, "--http1.1", *headers, source=source)
                    self.assertEqual(a.status, 403, a)
        lines = refusal_lines(delta.text)
        self.assertEqual([re.search(r"peer=\"?([0-9.]+):", l).group(1) for l in lines],
                         [source for source, _, _ in floods], delta.text)
        # The 24 more of each come as one line once their interval (10 s) ends.
        deadline = time.monotonic() + 15
        for source, _, reason in floods:
            summary = "Refused 24 more requests from %s in the last 10 s: %s" % (source, reason)
            while summary not in self.d.log_text():
                self.assertLess(time.monotonic(), deadline, self.d.log_text()[-2000:])
                time.sleep(0.1)
            self.assertEqual(count(self.d.log_text(), summary), 1)
        self.assertEqual(count(self.d.log_text(), "more requests from 127.0.0.4"), 2)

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
                    self.assertIn('"title":"%s"' % BUILD_VERSION, out)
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
                                    prefix=prefix), ["version OK " + BUILD_VERSION])

    def assertRefused(self, d, user, prefix=(), host="127.0.0.1", first=True):
        """`first`: the first refusal of `user` in this interval, so logged."""
        # The connection is refused when it is accepted, before anything of
        # a request is decoded: HTTP/1.1 with a 403 and the close, HTTP/2
        # with a 403 on its first stream, then GOAWAY.
        with LogDelta(d) as delta:
            for mode in ("--http1.1", "--http2-prior-knowledge"):
                a = curl("http://%s:%d%s" % (host, d.port, CONFIGS), mode, user=user,
                         prefix=prefix)
                self.assertEqual(a.status, 403, a)
                self.assertEqual(a.body, b"http: connection from another account\n")
            p = subprocess.run(list(prefix) + as_user(user, [
                "nghttp", "-v", "http://%s:%d%s" % (host, d.port, CONFIGS)]),
                capture_output=True, text=True, timeout=30)
            self.assertIn(":status: 403", p.stdout)
            self.assertIn("recv GOAWAY frame", p.stdout)
            lines = grpc_calls("%s:%d" % (host, d.port), "configs", "progress", user=user,
                               prefix=prefix)
            self.assertEqual(len(lines), 2, lines)
            for line in lines:
                self.assertRegex(line, r"^\w+ PERMISSION_DENIED .*403")
        uid = pwd.getpwnam(user).pw_uid
        lines = refusal_lines(delta.text)
        # Five refusals of one account (curl twice, nghttp, grpc++ twice):
        # the first logged, the others counted.
        self.assertEqual(len(lines), 1 if first else 0, delta.text)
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

    def test_every_address_of_the_machine_is_checked_other_machines_are_not(self):
        # Two network namespaces of our own stand for this machine (the
        # daemon's) and another one, joined by a veth pair: 192.0.2.1 and
        # 2001:db8::1 are this machine's own addresses (not loopback), .2
        # the other machine's. No traffic leaves them.
        tag = "front2-%d" % os.getpid()
        here, there = tag + "-here", tag + "-there"
        veth_here, veth_there = "front2h%d" % (os.getpid() % 100000), "front2t%d" % (
            os.getpid() % 100000)
        for ns in (here, there):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        on_here, on_there = ["ip", "netns", "exec", here], ["ip", "netns", "exec", there]
        for cmd in (["ip", "link", "add", veth_here, "netns", here, "type", "veth", "peer",
                     "name", veth_there, "netns", there],
                    on_here + ["ip", "link", "set", "lo", "up"],
                    on_here + ["ip", "link", "set", veth_here, "up"],
                    on_here + ["ip", "addr", "add", "192.0.2.1/24", "dev", veth_here],
                    on_here + ["ip", "addr", "add", "2001:db8::1/64", "dev", veth_here, "nodad"],
                    on_there + ["ip", "link", "set", "lo", "up"],
                    on_there + ["ip", "link", "set", veth_there, "up"],
                    on_there + ["ip", "addr", "add", "192.0.2.2/24", "dev", veth_there],
                    on_there + ["ip", "addr", "add", "2001:db8::2/64", "dev", veth_there,
                                "nodad"]):
            subprocess.run(cmd, check=True)
        for address in ("tcp://:%d", "tcp://0.0.0.0:%d", "tcp://[::]:%d"):
            with self.subTest(address=address):
                port = free_port()
                d = start_daemon(self, user=self.owner.pw_name, prefix=on_here, port=port,
                                 env={"WUKD_ADDRESS": address % port})
                v6 = address != "tcp://0.0.0.0:%d"
                deadline = time.monotonic() + 10
                while "gRPC server is starting" not in d.log_text() or curl(
                        "http://192.0.2.1:%d%s" % (d.port, VERSION), "--http1.1",
                        prefix=on_here).status == 0:
                    self.assertLess(time.monotonic(), deadline, d.stderr())
                    time.sleep(0.05)
                # This machine: its own account and root are served at every
                # address, another account at none.
                self.assertServed(d, "192.0.2.1", self.owner.pw_name, prefix=on_here)
                self.assertServed(d, "192.0.2.1", None, prefix=on_here)
                self.assertRefused(d, self.other.pw_name, prefix=on_here, host="192.0.2.1")
                if v6:
                    self.assertRefused(d, self.other.pw_name, prefix=on_here,
                                       host="[2001:db8::1]", first=False)
                # The other machine: its accounts are not this machine's.
                with LogDelta(d) as delta:
                    self.assertServed(d, "192.0.2.1", self.other.pw_name, prefix=on_there)
                    if v6:
                        self.assertServed(d, "[2001:db8::1]", self.other.pw_name,
                                          prefix=on_there)
                self.assertEqual(refusal_lines(delta.text), [])
                d.close()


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
        # Five of each (for the foreign page: its preflights and its no-cors
        # request) from one source: the first logged, the others counted.
        self.assertEqual(sum('Host \\"evil.example:%d\\"' % rebound_port in l for l in refused), 1)
        self.assertEqual(sum('Origin \\"http://evil.example:%d\\"' % foreign_port in l
                             for l in refused), 1, refused)

        # The control: the same page on an allowed name reads the answers, so
        # the refusals above are the daemon's doing and not the test's.
        by_call = {r["call"]: r for r in results["control"]}
        self.assertEqual(by_call["ListConfigs"]["status"], 200)
        self.assertIn("tcp://127.0.0.1:%d" % control_port, by_call["ListConfigs"]["text"])
        self.assertIn("grpc-status: 0", by_call["GetVersion"]["text"])
        self.assertGreaterEqual(count(control.log_text(), CALL_LINE), 4)


if __name__ == "__main__":
    unittest.main()
