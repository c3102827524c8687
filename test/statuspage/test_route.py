"""The status page's route on the built wukd, with curl: GET and HEAD of "/"
over HTTP/1.x get the page with headers that keep it to itself; every other
HTTP/1.1 request still gets the 400 of a gRPC-only port, HTTP/2 never gets the
page, and the local-only rules refuse foreign Host and Origin values first.

Run through CTest (test/statuspage/CMakeLists.txt), or by hand:
    WUKD_BINARY=build/default/cmd/wukd/wukd PYTHONPATH=test/harness \\
    python3 -m unittest -v test_route
"""

import base64
import hashlib
import html.parser
import unittest

from support import curl
from wukd_harness import Daemon

NOT_GRPC = b"gRPC requires HTTP/2\n"


class Elements(html.parser.HTMLParser):
    """Every start tag with its attributes, and the text of each script and
    style element."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.tags = []
        self.inline = {"script": [], "style": []}
        self._open = None

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag in self.inline:
            self._open = tag
            self.inline[tag].append("")

    def handle_endtag(self, tag):
        if tag == self._open:
            self._open = None

    def handle_data(self, data):
        if self._open:
            self.inline[self._open][-1] += data


def csp_directives(value):
    out = {}
    for part in value.split(";"):
        words = part.split()
        if words:
            out[words[0]] = words[1:]
    return out


def csp_hash(text):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


class RouteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(env={"WUKD_ALLOWED_HOSTS": "box.lan"})
        cls.daemon.start()
        cls.daemon.wait_port(timeout=20)
        cls.url = "http://%s/" % cls.daemon.address

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def test_page_and_its_headers(self):
        a = curl(self.url)
        self.assertEqual(a.status, 200, a)
        self.assertEqual(a.header("content-type"), "text/html; charset=utf-8")
        self.assertEqual(a.header("cache-control"), "no-store")
        self.assertEqual(a.header("x-content-type-options"), "nosniff")
        self.assertEqual(a.header("x-frame-options"), "DENY")
        self.assertEqual(a.header("referrer-policy"), "no-referrer")
        self.assertEqual(a.header("cross-origin-resource-policy"), "same-origin")
        self.assertIsNone(a.header("access-control-allow-origin"))
        self.assertEqual(int(a.header("content-length")), len(a.body))

        doc = a.body.decode("utf-8")
        parsed = Elements()
        parsed.feed(doc)
        self.assertEqual(len(parsed.inline["script"]), 1, "one inline script")
        self.assertEqual(len(parsed.inline["style"]), 1, "one inline style sheet")
        csp = csp_directives(a.header("content-security-policy"))
        # The policy allows exactly the page's own inline script and style
        # (by digest, computed here independently), calls to its own origin
        # and no framing; everything else falls back to 'none'.
        self.assertEqual(csp["default-src"], ["'none'"])
        self.assertEqual(csp["script-src"], [csp_hash(parsed.inline["script"][0])])
        self.assertEqual(csp["style-src"], [csp_hash(parsed.inline["style"][0])])
        self.assertEqual(csp["connect-src"], ["'self'"])
        self.assertEqual(csp["frame-ancestors"], ["'none'"])
        self.assertEqual(csp["base-uri"], ["'none'"])
        self.assertEqual(csp["form-action"], ["'none'"])
        self.assertNotIn("'unsafe-inline'", a.header("content-security-policy"))
        # Nothing the policy would refuse, nothing from elsewhere.
        for tag, attrs in parsed.tags:
            for name, value in attrs.items():
                self.assertFalse(name.startswith("on"), (tag, name))
                self.assertNotEqual(name, "style", tag)
                if name in ("src", "href", "action"):
                    self.assertTrue(value.startswith("data:"), (tag, name, value))
            self.assertFalse(tag == "script" and "src" in attrs, attrs)
        self.assertIn("UploadService/", parsed.inline["script"][0])

    def test_requests_that_get_the_page(self):
        page = curl(self.url).body
        rows = [
            ("query string", self.url + "?refresh=1", [], "GET"),
            ("HTTP/1.0", self.url, ["--http1.0"], "GET"),
            ("localhost", "http://localhost:%d/" % self.daemon.port, [], "GET"),
            ("allowed name", self.url, ["-H", "Host: box.lan:%d" % self.daemon.port], "GET"),
            ("own origin", self.url, ["-H", "Origin: http://127.0.0.1:%d" % self.daemon.port],
             "GET"),
        ]
        for what, url, options, method in rows:
            with self.subTest(what):
                a = curl(url, *options, method=method)
                self.assertEqual((a.status, a.body), (200, page), a)
        head = curl(self.url, method="HEAD")
        self.assertEqual((head.status, head.body), (200, b""), head)
        self.assertEqual(int(head.header("content-length")), len(page))
        self.assertEqual(head.header("content-security-policy"),
                         curl(self.url).header("content-security-policy"))

    def test_every_other_request_is_not_the_page(self):
        port = self.daemon.port
        rows = [
            # what, options, method, status, body
            ("another path", ["--request-target", "/index.html"], "GET", 400, NOT_GRPC),
            ("the icon", ["--request-target", "/favicon.ico"], "GET", 400, NOT_GRPC),
            ("two slashes", ["--request-target", "//"], "GET", 400, NOT_GRPC),
            ("absolute form", ["--request-target", "http://127.0.0.1:%d/" % port], "GET", 400,
             NOT_GRPC),
            ("an HTTP rule's path", ["--request-target", "/wukd/v1alpha1/uploads"], "GET", 400,
             NOT_GRPC),
            ("POST", ["-H", "Content-Type: text/plain", "--data-binary", "x"], "POST", 400,
             NOT_GRPC),
            ("PUT", ["--data-binary", "x"], "PUT", 400, NOT_GRPC),
            ("DELETE", [], "DELETE", 400, NOT_GRPC),
            ("preflight", ["-H", "Origin: http://127.0.0.1:%d" % port,
                           "-H", "Access-Control-Request-Method: POST"], "OPTIONS", 400, NOT_GRPC),
            # HTTP/2 on this port is for gRPC: the page is served over
            # HTTP/1.x only, which is what a browser speaks to a cleartext
            # port.
            ("HTTP/2 prior knowledge", ["--http2-prior-knowledge"], "GET", 400,
             b'invalid gRPC request method "GET"\n'),
            ("h2c upgrade", ["--http2"], "GET", 400, b'invalid gRPC request method "GET"\n'),
            # The local-only rules come first.
            ("foreign Host", ["-H", "Host: evil.example:%d" % port], "GET", 403,
             b"http: Host not allowed\n"),
            ("foreign Origin", ["-H", "Origin: http://evil.example"], "GET", 403,
             b"http: Origin not allowed\n"),
            ("null Origin", ["-H", "Origin: null"], "GET", 403, b"http: Origin not allowed\n"),
        ]
        for what, options, method, status, body in rows:
            with self.subTest(what):
                a = curl(self.url, *options, method=method)
                self.assertEqual((a.status, a.body), (status, body), a)
                self.assertIsNone(a.header("content-security-policy"))


if __name__ == "__main__":
    unittest.main()
