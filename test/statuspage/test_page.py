"""The status page in headless Chromium (Debian's, playwright-core).

PageTest: the page as the daemon serves it (bytes and headers), served by an
independent gRPC-Web server, a Connect for Node stand-in of UploadService
with set answers, so that the page's hand-written client and its rendering are
checked value by value: 64-bit sizes, every state, hostile paths and failure
texts, the buttons' calls and their outcomes, a failing list.

GuardTest: the real daemon; a page reached through a rebound name gets the
refusal, and a foreign page cannot frame the status page.

Run through CTest (test/statuspage/CMakeLists.txt), which installs the Node
packages first and sets the environment.
"""

import http.server
import os
import threading
import time
import unittest

from support import Browser, FakeUploadService, capture_page, require_browser, wait_until
from wukd_harness import Daemon

GiB = 1024 ** 3
MiB = 1024 ** 2
DASH = "\u2014"
HOSTILE_PATH = "/tmp/<img src=x onerror=alert(1)>.bin"
HOSTILE_ERROR = "<script>alert('x')</script> S3 error: NoSuchBucket & <b>more</b>"
BIG = "/data/run/big file \u00fc.bag"
SMALL = "/data/\u00fc/small.txt"
WAITING = "/data/waiting.bin"
RETRYING = "/data/retrying.bin"
ODD = "/data/odd-state.bin"
ALMOST = "/data/almost.bin"
REFUSED = "/data/refused.bin"
FINISHED_PARTS = "/data/finished-multipart.bin"

UPLOADS = [
    {"path": BIG, "uploadState": "TRANSMITTING", "progressPercentage": 25,
     "bytesSent": str(3 * GiB // 2), "bytesTotal": str(5 * GiB), "rateBytesPerSecond": 10 * MiB,
     "startTime": "2024-05-01T10:00:00Z", "uploadId": "2~abcDEF", "partsRecorded": 20,
     "partsTotal": 320, "resumable": True, "running": True, "partSize": str(16 * MiB),
     "recordName": "warehouses/w/projects/p/records/r", "storageUri": "storage://bkt/run/big.bag",
     "filename": "run/big.bag", "warning": "Put upload state: no space left on device"},
    {"path": HOSTILE_PATH, "uploadState": "FAILED", "progressPercentage": 12.5,
     "startTime": "2024-05-01T09:00:00Z", "endTime": "2024-05-01T09:05:00Z",
     "uploadId": "2~xyz", "partsRecorded": 1, "partsTotal": 8, "resumable": True,
     "error": HOSTILE_ERROR},
    # Finished: whole, whatever the byte count says.
    {"path": SMALL, "uploadState": "ACTIVE", "progressPercentage": 100, "bytesTotal": "4096",
     "startTime": "2024-05-01T08:00:00Z", "endTime": "2024-05-01T08:00:01Z"},
    # A whole-file upload the store refused: its body was read to the end
    # (100%), but the store holds none of it.
    {"path": REFUSED, "uploadState": "FAILED", "progressPercentage": 100,
     "bytesTotal": "65536", "startTime": "2024-05-01T07:30:00Z",
     "endTime": "2024-05-01T07:30:01Z", "error": "NoSuchBucket (HTTP 404)"},
    {"path": FINISHED_PARTS, "uploadState": "ACTIVE", "progressPercentage": 100,
     "bytesSent": str(48 * MiB), "bytesTotal": str(48 * MiB), "partsTotal": 3,
     "startTime": "2024-05-01T07:20:00Z", "endTime": "2024-05-01T07:20:09Z"},
    {"path": WAITING, "uploadState": "TRANSMITTING", "bytesTotal": str(32 * MiB),
     "startTime": "2024-05-01T10:00:01Z", "running": True},
    {"path": RETRYING, "uploadState": "TRANSMITTING", "progressPercentage": 50,
     "bytesSent": str(8 * MiB), "bytesTotal": str(16 * MiB), "rateBytesPerSecond": 512.4,
     "startTime": "2024-05-01T10:00:02Z", "error": "connection reset by peer", "running": True},
    {"path": ODD, "uploadState": 25, "startTime": "2024-05-01T07:00:00Z"},
    {"path": ALMOST, "uploadState": "TRANSMITTING", "progressPercentage": 99.97,
     "startTime": "2024-05-01T10:00:03Z", "running": True},
]


def page_of_the_daemon():
    with Daemon() as d:
        d.start()
        d.wait_port(timeout=20)
        return capture_page(d.address)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page, cls.headers = page_of_the_daemon()

    def setUp(self):
        require_browser(self)
        self.fake = FakeUploadService(self.page, self.headers, {"uploads": UPLOADS})
        self.addCleanup(self.fake.stop)
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        opened = self.browser.do(op="open", name="p", url=self.fake.origin + "/")
        self.assertEqual(opened["status"], 200)
        self.addCleanup(self.assertNoComplaints)

    def assertNoComplaints(self):
        # No script error, no CSP refusal, no dialog (a hostile text that ran).
        self.assertEqual(self.browser.do(op="messages", name="p")["messages"], [])

    def rows_when(self, predicate, what):
        return wait_until(lambda: (lambda v: v if predicate(v) else None)(
            self.browser.view("p")), 10, what)

    def test_rows_show_what_the_service_lists(self):
        view = self.rows_when(lambda v: len(v["rows"]) == len(UPLOADS), "all rows")
        self.assertEqual([r["dataPath"] for r in view["rows"]], [u["path"] for u in UPLOADS])
        self.assertEqual(view["title"], "wukd uploads (4 running)")
        self.assertFalse(view["emptyShown"])
        self.assertFalse(view["statusIsError"])
        self.assertTrue(view["status"].startswith("9 uploads \u00b7 updated "), view["status"])
        # The hostile texts stayed text: no element was made of them.
        self.assertEqual((view["images"], view["scripts"]), (0, 1))

        rows = {r["dataPath"]: r for r in view["rows"]}
        fields = ("path", "state", "running", "progress", "amount", "parts", "rate", "eta",
                  "failureLabel", "failure", "button")
        want = {
            # The bytes run ahead of the recorded parts (30% against 25%).
            BIG: (BIG, "TRANSMITTING", "true", 30, "30.0% \u00b7 1.50 GiB of 5.00 GiB",
                  "20/320 parts of 16.0 MiB", "10.0 MiB/s", "5m 59s", None, None, "Cancel"),
            HOSTILE_PATH: (HOSTILE_PATH, "FAILED", "false", 12.5, "12.5%", "1/8 parts", DASH,
                           DASH, "Failed: ", HOSTILE_ERROR, "Discard"),
            SMALL: (SMALL, "ACTIVE", "false", 100, "100% \u00b7 4.00 KiB of 4.00 KiB", "", DASH,
                    DASH, None, None, None),
            # Where the size is known, the bytes tell how far it got.
            REFUSED: (REFUSED, "FAILED", "false", 0, "0.0% \u00b7 0 B of 64.0 KiB", "", DASH, DASH,
                      "Failed: ", "NoSuchBucket (HTTP 404)", "Discard"),
            FINISHED_PARTS: (FINISHED_PARTS, "ACTIVE", "false", 100,
                             "100% \u00b7 48.0 MiB of 48.0 MiB", "3 parts", DASH, DASH, None, None,
                             None),
            # Waiting for its turn: running, nothing sent yet, no rate.
            WAITING: (WAITING, "TRANSMITTING", "true", 0, "0.0% \u00b7 0 B of 32.0 MiB", "",
                      DASH, DASH, None, None, "Cancel"),
            RETRYING: (RETRYING, "TRANSMITTING", "true", 50, "50.0% \u00b7 8.00 MiB of 16.0 MiB",
                       "", "512 B/s", "4h 32m", "Last failure: ", "connection reset by peer",
                       "Cancel"),
            ODD: (ODD, "state 25", "false", 0, "0.0%", "", DASH, DASH, None, None, "Discard"),
            # Not done yet: rounded down, never 100.0%.
            ALMOST: (ALMOST, "TRANSMITTING", "true", 99.97, "99.9%", "", DASH, DASH, None, None,
                     "Cancel"),
        }
        for path, values in want.items():
            with self.subTest(path):
                self.assertEqual(tuple(rows[path][f] for f in fields), values)
        self.assertIn("multipart upload 2~abcDEF", rows[BIG]["details"])
        self.assertIn("started ", rows[BIG]["details"])
        self.assertNotIn("ended ", rows[BIG]["details"])
        self.assertIn("ended ", rows[SMALL]["details"])

        # The page's calls: binary gRPC-Web from its own origin, about once a
        # second.
        calls = self.fake.calls("ListUploads")
        self.assertEqual({(c["contentType"], c["xGrpcWeb"], c["origin"]) for c in calls},
                         {("application/grpc-web+proto", "1", self.fake.origin)})
        wait_until(lambda: len(self.fake.calls("ListUploads")) >= len(calls) + 2, 10,
                   "two more ListUploads calls")
        print("screenshot:", self.browser.screenshot("p", "statuspage-rows.png"))

    def test_destination_dates_resume_and_warnings(self):
        self.fake.set_answers({"uploads": UPLOADS,
                               "storeWarning": "unreadable: Corruption: bad block"})
        view = self.rows_when(lambda v: len(v["rows"]) == len(UPLOADS) and v["storeWarning"],
                              "all rows and the store's warning")
        self.assertEqual(view["storeWarning"],
                         "The daemon's store: unreadable: Corruption: bad block")
        rows = {r["dataPath"]: r for r in view["rows"]}
        big, hostile, refused, small = rows[BIG], rows[HOSTILE_PATH], rows[REFUSED], rows[SMALL]
        self.assertEqual(big["destination"], "to storage://bkt/run/big.bag \u00b7 record "
                         "warehouses/w/projects/p/records/r \u00b7 as run/big.bag")
        self.assertEqual(big["parts"], "20/320 parts of 16.0 MiB")
        self.assertEqual(big["warning"], "Put upload state: no space left on device")
        self.assertIsNone(small["destination"], "a record that never had one shows none")
        self.assertIsNone(small["warning"])
        # Times with their date (the driver's browser runs in UTC).
        self.assertEqual((big["started"], big["ended"]), ("2024-05-01 10:00:00", ""))
        self.assertEqual((small["started"], small["ended"]),
                         ("2024-05-01 08:00:00", "ended 2024-05-01 08:00:01"))
        # Whether uploading a failed one again continues it.
        self.assertEqual(hostile["resume"], "resumes when uploaded again")
        self.assertEqual(refused["resume"], "starts over when uploaded again")
        self.assertEqual((big["resume"], small["resume"]), ("", ""))
        print("screenshot:", self.browser.screenshot("p", "statuspage-details.png"))

        self.fake.set_answers({"uploads": UPLOADS})
        view = self.rows_when(lambda v: v["storeWarning"] is None, "the warning gone")

    def test_the_newest_page_first_and_older_ones_on_request(self):
        many = [{"path": "/data/many/f%04d.bin" % i, "uploadState": "ACTIVE",
                 "bytesTotal": "10", "startTime": "2024-05-01T10:%02d:%02dZ" % (59 - i // 60,
                                                                                 59 - i % 60)}
                for i in range(250)]
        self.fake.set_answers({"uploads": many})
        view = self.rows_when(lambda v: len(v["rows"]) == 100 and v["moreShown"], "the first page")
        self.assertEqual([r["dataPath"] for r in view["rows"]], [u["path"] for u in many[:100]])
        self.assertTrue(view["status"].startswith("100 newest uploads (older ones below)"),
                        view["status"])
        self.assertEqual(self.fake.calls("ListUploads")[-1]["request"], {"pageSize": 100})
        self.browser.do(op="more", name="p")
        view = self.rows_when(lambda v: len(v["rows"]) == 200, "two pages")
        self.assertTrue(view["moreShown"])
        self.browser.do(op="more", name="p")
        view = self.rows_when(lambda v: len(v["rows"]) == 250 and not v["moreShown"], "every page")
        self.assertEqual([r["dataPath"] for r in view["rows"]], [u["path"] for u in many])
        self.assertTrue(view["status"].startswith("250 uploads \u00b7 updated "), view["status"])
        # A round asks for as many as the page shows.
        self.assertEqual(self.fake.calls("ListUploads")[-1]["request"], {"pageSize": 300})

    def test_pushed_changes_move_the_rows_without_polling(self):
        # A page opened on a stand-in that serves the watch.
        self.browser.do(op="closePage", name="p")
        watches = len(self.fake.calls("WatchUploads"))
        self.fake.set_answers({"uploads": UPLOADS, "watch": {"events": []}})
        self.browser.do(op="open", name="p", url=self.fake.origin + "/")
        view = self.rows_when(lambda v: "following changes since" in v["status"],
                              "the watch open")
        self.assertEqual(len(view["rows"]), len(UPLOADS))
        self.assertEqual(len(self.fake.calls("WatchUploads")), watches + 1)
        # Open, the watch replaces the rounds of ListUploads.
        listed = len(self.fake.calls("ListUploads"))
        time.sleep(2.5)
        self.assertEqual(len(self.fake.calls("ListUploads")), listed)

        # A shown upload's message moves its row, and nothing else is asked.
        moved = dict(UPLOADS[0], bytesSent=str(4 * GiB))
        self.fake.set_answers({"uploads": UPLOADS, "watch": {"events": [{"upload": moved}]}})
        row = wait_until(lambda: (lambda r: r if r["progress"] == 80 else None)(
            self.browser.row("p", BIG)), 10, "the pushed progress")
        self.assertEqual(row["amount"], "80.0% \u00b7 4.00 GiB of 5.00 GiB")
        self.assertEqual(len(self.fake.calls("ListUploads")), listed)

        # A new upload: the list is asked again and shows it on top.
        new = {"path": "/data/new.bin", "uploadState": "TRANSMITTING", "running": True,
               "startTime": "2024-05-01T11:00:00Z"}
        events = [{"upload": moved}, {"upload": new}]
        self.fake.set_answers({"uploads": [new] + UPLOADS, "watch": {"events": events}})
        view = self.rows_when(lambda v: v["rows"] and v["rows"][0]["dataPath"] == new["path"],
                              "the new upload on top")
        self.assertEqual(view["title"], "wukd uploads (5 running)")
        self.assertGreater(len(self.fake.calls("ListUploads")), listed)

        # Its removal takes it off.
        events.append({"upload": {"path": new["path"]}, "removed": True})
        self.fake.set_answers({"uploads": UPLOADS, "watch": {"events": events}})
        self.rows_when(lambda v: len(v["rows"]) == len(UPLOADS), "the removal")

    def test_a_daemon_without_the_watch_is_polled(self):
        # The stand-in answers WatchUploads Unimplemented unless told.
        self.rows_when(lambda v: len(v["rows"]) == len(UPLOADS), "all rows")
        wait_until(lambda: self.fake.calls("WatchUploads"), 10, "the watch tried")
        listed = len(self.fake.calls("ListUploads"))
        wait_until(lambda: len(self.fake.calls("ListUploads")) >= listed + 2, 10,
                   "rounds a second apart")
        self.assertEqual(len(self.fake.calls("WatchUploads")), 1, "not tried again")
        self.assertIn("updated", self.browser.view("p")["status"])

    def test_buttons_cancel_and_discard_and_show_the_outcome(self):
        self.rows_when(lambda v: len(v["rows"]) == len(UPLOADS), "all rows")
        self.browser.do(op="click", name="p", path=BIG)
        row = wait_until(lambda: (lambda r: r if r["outcome"] == "Canceled" else None)(
            self.browser.row("p", BIG)), 10, "the cancel's outcome")
        self.assertFalse(row["outcomeIsError"])
        self.assertEqual([c["request"] for c in self.fake.calls("CancelUpload")],
                         [{"file": "files/" + BIG}])

        # A refusal shows the daemon's text, decoded (Connect percent-encodes
        # the "%" and the non-ASCII characters).
        refusal = "no upload of %s \u2014 100%% gone" % HOSTILE_PATH
        self.fake.set_answers({"uploads": UPLOADS,
                               "cancelError": {"code": "NotFound", "message": refusal}})
        self.browser.do(op="click", name="p", path=HOSTILE_PATH)
        row = wait_until(lambda: (lambda r: r if "failed" in r["outcome"] else None)(
            self.browser.row("p", HOSTILE_PATH)), 10, "the discard's outcome")
        self.assertEqual(row["outcome"], "Discard failed: " + refusal)
        self.assertTrue(row["outcomeIsError"])
        self.assertFalse(row["buttonDisabled"])
        self.assertEqual([c["request"] for c in self.fake.calls("CancelUpload")],
                         [{"file": "files/" + BIG}, {"file": "files/" + HOSTILE_PATH}])
        self.assertEqual(self.browser.view("p")["images"], 0)

    def test_a_failing_list_is_shown_and_the_page_recovers(self):
        self.rows_when(lambda v: len(v["rows"]) == len(UPLOADS), "all rows")
        self.fake.set_answers({"uploads": UPLOADS,
                               "listError": {"code": "Unavailable", "message": "shutting down"}})
        view = self.rows_when(lambda v: v["statusIsError"], "the error line")
        self.assertEqual(view["status"], "Cannot list the uploads: shutting down")
        self.assertEqual(len(view["rows"]), len(UPLOADS), "the last rows stay")

        self.fake.set_answers({"uploads": []})
        view = self.rows_when(lambda v: not v["statusIsError"], "the page back")
        self.assertEqual(view["rows"], [])
        self.assertTrue(view["emptyShown"])
        self.assertEqual(view["title"], "wukd uploads")

        self.fake.set_answers({"uploads": UPLOADS[:1]})
        view = self.rows_when(lambda v: len(v["rows"]) == 1, "one row")
        self.assertFalse(view["emptyShown"])


class ForeignSite:
    """A page on another origin, served from 127.0.0.1:port, that frames the
    daemon's page and, as the control, a copy of the same document served by
    itself without the daemon's headers."""

    def __init__(self, target, copy):
        page = ('<!doctype html><title>foreign</title>'
                '<iframe src="/copy" width="600" height="300"></iframe>'
                '<iframe src="%s" width="600" height="300"></iframe>' % target).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = copy if self.path == "/copy" else page
                self.send_response(200 if self.path in ("/", "/copy") else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class GuardTest(unittest.TestCase):
    def setUp(self):
        require_browser(self)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        self.daemon.start()
        self.daemon.wait_port(timeout=20)
        self.browser = Browser("MAP evil.example 127.0.0.1")
        self.addCleanup(self.browser.close)

    def test_a_rebound_name_gets_the_refusal(self):
        got = self.browser.do(op="open", name="rebound",
                              url="http://evil.example:%d/" % self.daemon.port)
        self.assertEqual((got["status"], got["text"].strip()), (403, "http: Host not allowed"))
        self.assertIn('Refused request: Host \\"evil.example:%d\\" not allowed' % self.daemon.port,
                      self.daemon.log_text())

    def test_a_foreign_page_cannot_frame_it(self):
        own = "http://127.0.0.1:%d/" % self.daemon.port
        page, _ = capture_page(self.daemon.address)
        site = ForeignSite(own, page)
        self.addCleanup(site.stop)
        foreign = "http://evil.example:%d/" % site.port
        self.browser.do(op="open", name="foreign", url=foreign)
        frames = {f["url"]: f["hasTable"] for f in self.browser.do(op="frames",
                                                                     name="foreign")["frames"]}
        # The copy, without the daemon's headers, shows its table in the
        # frame; the daemon's page does not.
        self.assertEqual(frames.get(foreign + "copy"), True, frames)
        self.assertNotIn(True, [has for url, has in frames.items() if url != foreign + "copy"],
                         frames)
        messages = self.browser.do(op="messages", name="foreign")["messages"]
        self.assertTrue(any("frame-ancestors" in m["text"] or "X-Frame-Options" in m["text"]
                            for m in messages), messages)

if __name__ == "__main__":
    unittest.main()
