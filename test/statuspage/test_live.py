"""The status page against the real daemon, in headless Chromium: the built
wukd (private home) uploading into the Ceph RADOS Gateway with credentials
from the fake platform, uploads started by the grpc++ client, slowed by
WUKD_UPLOAD_RATE_LIMIT so that they can be watched. The page shows a running
upload whose bar rises, a failure's text as the daemon's UploadService gives
it to an independent client (Connect for Node), and cancels an upload with
its button, after which the gateway holds no open multipart upload of it;
a failed upload's Discard takes it off the list. The page of the next start
still lists what the store kept. Screenshots go
to the test's build directory.

Run through CTest (test/statuspage/CMakeLists.txt), which brings up the
gateway, the fake platform and the Node packages, and sets the environment.
"""

import os
import shutil
import tempfile
import unittest

import e2e_support as s
from support import Browser, connect_call, require_browser, wait_until

MiB = 1024 * 1024


class LiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = s.Gateway()
        cls.platform = s.FakePlatform(s.ok_platform_config(cls.gw))
        cls.data = tempfile.mkdtemp(prefix="statuspage-data-")

    @classmethod
    def tearDownClass(cls):
        cls.platform.stop()
        shutil.rmtree(cls.data, ignore_errors=True)

    def file(self, name, size, seed):
        path = os.path.join(self.data, name)
        return path, s.make_file(path, size, seed)

    def row_when(self, path, predicate, what, timeout=60):
        def check():
            r = self.browser.row("p", path)
            return r if r and predicate(r) else None
        return wait_until(check, timeout, "%s: %s" % (os.path.basename(path), what))

    def listed(self, daemon):
        """ListUploads through Connect for Node, by path."""
        got = connect_call(daemon.address, "listUploads")
        self.assertTrue(got["ok"], got)
        return {u["path"]: u for u in got["response"].get("uploads", [])}

    def test_page_follows_shows_failures_and_cancels(self):
        require_browser(self)
        bucket = self.gw.bucket("statuspage")
        # Two multipart uploads share 6 MiB/s: each takes several seconds.
        d = s.start_daemon(self.platform.url, self.gw, env={"WUKD_UPLOAD_RATE_LIMIT": "6MiB"})
        self.addCleanup(d.close)
        c = s.Client(d.address)
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        url = "http://%s/" % d.address
        self.assertEqual(self.browser.do(op="open", name="p", url=url)["status"], 200)
        wait_until(lambda: self.browser.view("p")["emptyShown"], 10, "the empty list")

        # A failure: the bucket does not exist. The page shows the text the
        # service gives an independent client.
        failing, failing_sha = self.file("failing.bin", 64 * 1024, 1)
        self.assertEqual(c.upload(failing, failing_sha, "storage://statuspagenobucket/failing.bin"),
                         (0, ""))
        row = self.row_when(failing, lambda r: r["state"] == "FAILED" and r["failure"],
                            "failed with a text")
        error = self.listed(d)[failing]["error"]
        self.assertIn("NoSuchBucket", error)
        self.assertEqual((row["failureLabel"], row["failure"], row["button"]),
                         ("Failed: ", error, "Discard"))

        # Two running uploads: the bar of one rises while they run.
        running, running_sha = self.file("running.bin", 48 * MiB, 2)
        cancelled, cancelled_sha = self.file("cancelled.bin", 48 * MiB, 3)
        self.assertEqual(c.upload(running, running_sha, "storage://statuspage/running.bin"),
                         (0, ""))
        self.assertEqual(c.upload(cancelled, cancelled_sha, "storage://statuspage/cancelled.bin"),
                         (0, ""))
        first = self.row_when(running, lambda r: r["running"] == "true" and r["progress"] > 0,
                              "running with progress")
        later = self.row_when(running, lambda r: r["progress"] > first["progress"] + 1,
                              "the bar risen")
        self.assertEqual(later["state"], "TRANSMITTING")
        self.assertEqual(later["button"], "Cancel")
        moving = self.row_when(running, lambda r: r["rate"].endswith("/s") and r["eta"] != "\u2014",
                               "a rate and an ETA")
        self.assertRegex(moving["amount"], r"^\d+\.\d% \u00b7 .* of 48\.0 MiB$")
        self.assertRegex(moving["parts"], r"^\d/3 parts of 16\.0 MiB$")
        print("screenshot:", self.browser.screenshot("p", "statuspage-live-running.png"))

        # The cancel button: the upload ends FAILED with the daemon's text,
        # and its multipart upload is gone from the gateway.
        self.row_when(cancelled, lambda r: r["button"] == "Cancel", "a cancel button")
        wait_until(lambda: [u for u in self.gw.open_uploads(bucket)
                            if u["Key"] == "cancelled.bin"], 30, "an open multipart upload")
        self.browser.do(op="click", name="p", path=cancelled)
        row = self.row_when(cancelled, lambda r: r["state"] == "FAILED" and r["failure"],
                            "FAILED after the cancel")
        self.assertEqual((row["failureLabel"], row["failure"], row["outcome"], row["button"]),
                         ("Failed: ", "Upload canceled", "Canceled", "Discard"))
        wait_until(lambda: not [u for u in self.gw.open_uploads(bucket)
                                if u["Key"] == "cancelled.bin"], 30,
                   "no open multipart upload of the cancelled file")

        # The other upload goes on to the end.
        row = self.row_when(running, lambda r: r["state"] == "ACTIVE", "ACTIVE", timeout=120)
        self.assertEqual((row["progress"], row["button"], row["rate"]), (100, None, "\u2014"))
        self.assertEqual(self.gw.sha256_of(bucket, "running.bin"), running_sha)
        listed = self.listed(d)
        self.assertEqual({p: listed[p]["uploadState"] for p in (failing, running, cancelled)},
                         {failing: "FAILED", running: "ACTIVE", cancelled: "FAILED"})
        view = self.browser.view("p")
        self.assertEqual(view["title"], "wukd uploads")
        print("screenshot:", self.browser.screenshot("p", "statuspage-live.png"))

        # Discard takes the failed upload off the list.
        self.browser.do(op="click", name="p", path=failing)
        wait_until(lambda: self.browser.row("p", failing) is None, 10, "the discarded row gone")
        self.assertNotIn(failing, self.listed(d))
        self.assertEqual(self.browser.do(op="messages", name="p")["messages"], [])

        # The next start: the page lists what the store kept. The page goes
        # first, and the daemon sees its watch end: a stop that finds the
        # watch's HTTP/1.1 connection still busy ends with status 1.
        self.browser.do(op="closePage", name="p")
        d.wait_text("finished streaming call with code Canceled", timeout=10)
        d.terminate()
        self.assertEqual(d.wait(timeout=30), 0)
        again = s.start_daemon(self.platform.url, self.gw, home=d.home)
        self.addCleanup(again.close)
        self.browser.do(op="open", name="again", url="http://%s/" % again.address)
        kept = self.listed(again)

        def rows_of_the_store():
            rows = {r["dataPath"]: r for r in self.browser.view("again")["rows"]}
            return rows if set(kept) <= set(rows) and kept else None
        rows = wait_until(rows_of_the_store, 10, "the kept uploads on the page")
        for path, upload in kept.items():
            with self.subTest(path):
                self.assertEqual(rows[path]["state"], upload["uploadState"])
                self.assertEqual(rows[path]["failure"], upload.get("error") or None)
                self.assertEqual(rows[path]["running"], "false")


if __name__ == "__main__":
    unittest.main()
