"""The upload list with years of records, on the built wukd with a private
home.

YearsOfRecordsTest: 100,000 ended uploads written into the store in the
daemon's key format before it starts (records_gen); every page of
ListUploads decodes in a default grpcio client, newest first with no upload
twice; the files filter answers just those files; bad page requests are
refused; the daemon's memory stays bounded under 32 concurrent lists; the
status page loads its newest page in headless Chromium.

PruneAtStartTest: records that ended before WUKD_RECORD_RETENTION are gone
after a start; a failed multipart upload that would resume and an upload the
start resumes stay.

Run through CTest (test/records/CMakeLists.txt), which sets the environment.
"""

import json
import os
import time
import unittest

import grpc

import records_support as r
from wukd_harness import Daemon

COUNT = 100000
DAY = 86400
# The daemon's default page, and the most a page may hold (README).
DEFAULT_PAGE = 100
PAGE_BYTES = 512 * 1024
# Growth of the daemon's resident set allowed under 32 concurrent lists; a
# list answered whole took it to 4.3 GB.
RSS_GROWTH_KIB = 256 * 1024


def frame(i):
    return "/data/run%03d/cam/frame-%06d.bag" % (i // 1000, i)


class YearsOfRecordsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        r.generate(cls.daemon, COUNT)
        cls.daemon.start()
        cls.daemon.wait_port(timeout=120)
        cls.client = r.Client(cls.daemon.address)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.daemon.close()

    def test_every_page_decodes_in_a_default_client(self):
        self.client.sizes = []
        uploads, pages = self.client.walk()
        self.assertEqual(len(uploads), COUNT)
        self.assertEqual(pages, COUNT // DEFAULT_PAGE)
        self.assertEqual(len({u.path for u in uploads}), COUNT, "no upload twice")
        # Newest first: records_gen's upload 0 is the newest.
        self.assertEqual([u.path for u in uploads[:3]], [frame(0), frame(1), frame(2)])
        self.assertEqual(uploads[-1].path, frame(COUNT - 1))
        starts = [u.start_time.seconds * 10**9 + u.start_time.nanos for u in uploads]
        self.assertEqual(starts, sorted(starts, reverse=True))
        self.assertLess(max(self.client.sizes), PAGE_BYTES)
        print("pages: %d, largest %d bytes" % (pages, max(self.client.sizes)))

        # The largest pages the daemon gives stay well within the client's 4 MiB.
        self.client.sizes = []
        uploads, pages = self.client.walk(page_size=5000)
        self.assertEqual((len(uploads), pages), (COUNT, COUNT // 1000))
        self.assertLess(max(self.client.sizes), PAGE_BYTES)

    def test_the_files_filter_answers_just_those_files(self):
        want = [frame(99999), frame(5), frame(12345)]
        files = ["files/" + p for p in want] + ["files//data/never.bin"]
        uploads, pages = self.client.walk(files=files)
        self.assertEqual(pages, 1)
        self.assertEqual([u.path for u in uploads], [frame(5), frame(12345), frame(99999)])
        failed = [u for u in uploads if u.path == frame(99999)][0]
        self.assertEqual(failed.upload_state, 30)  # FAILED: one in ten
        self.assertIn("SlowDown", failed.error)
        # The filter pages too.
        uploads, pages = self.client.walk(page_size=1, files=files)
        self.assertEqual((len(uploads), pages), (3, 3))

    def test_bad_page_requests_are_refused(self):
        for request, text in ((dict(page_token="not a token"), "invalid page_token"),
                              (dict(page_token="00"), "invalid page_token"),
                              (dict(page_size=-1), "page_size must not be negative")):
            with self.subTest(request):
                with self.assertRaises(grpc.RpcError) as e:
                    self.client.page(**request)
                self.assertEqual(e.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                self.assertEqual(e.exception.details(), text)

    def test_memory_stays_bounded_under_32_concurrent_lists(self):
        pid = self.daemon.pid
        before, _ = r.rss_kib(pid)
        sampler = r.RssSampler(pid)
        clients = [r.Client(self.daemon.address) for _ in range(32)]
        try:
            # Each walks 20 pages from the newest, at the largest page size.
            def walk(i):
                token, n = "", 0
                for _ in range(20):
                    answer = clients[i].page(page_size=1000, page_token=token)
                    n += len(answer.uploads)
                    token = answer.next_page_token
                return n
            counts = r.concurrently(32, walk)
        finally:
            peak = sampler.stop()
            for c in clients:
                c.close()
        self.assertEqual(counts, [20000] * 32)
        print("daemon RSS: %d KiB before, %d KiB at the peak of 32 concurrent lists"
              % (before, peak))
        self.assertLess(peak - before, RSS_GROWTH_KIB)

    def test_the_status_page_loads_its_newest_page(self):
        from support import Browser, require_browser
        require_browser(self)
        browser = Browser()
        self.addCleanup(browser.close)
        url = "http://%s/" % self.daemon.address
        ms = browser.do(op="load", name="p", url=url, rows=DEFAULT_PAGE)["ms"]
        view = browser.view("p")
        self.assertEqual(len(view["rows"]), DEFAULT_PAGE)
        self.assertEqual(view["rows"][0]["dataPath"], frame(0))
        self.assertTrue(view["moreShown"])
        self.assertTrue(view["status"].startswith("100 newest uploads"), view["status"])
        browser.do(op="more", name="p")
        deadline = time.monotonic() + 30
        while len(browser.view("p")["rows"]) < 2 * DEFAULT_PAGE:
            self.assertLess(time.monotonic(), deadline, "the second page")
            time.sleep(0.1)
        self.assertEqual(browser.view("p")["rows"][DEFAULT_PAGE]["dataPath"], frame(DEFAULT_PAGE))
        self.assertEqual(browser.do(op="messages", name="p")["messages"], [])
        print("page load: %.0f ms to %d rows" % (ms, DEFAULT_PAGE))


def info(start_ns, end_ns, size=0):
    return json.dumps({"record": "warehouses/w/projects/p/records/r", "filename": "f",
                       "storageUri": "storage://bkt/k", "size": size,
                       "startUnixNano": start_ns, "endUnixNano": end_ns})


class PruneAtStartTest(unittest.TestCase):
    def test_old_records_go_those_that_resume_stay(self):
        d = Daemon(env={"WUKD_RECORD_RETENTION": "30d"})
        self.addCleanup(d.close)
        now = time.time_ns()
        old = now - 40 * DAY * 10**9
        # A failed multipart upload of a file that is still there: uploading
        # it again continues it.
        resumable = os.path.join(d.home, "resumable.bin")
        with open(resumable, "wb") as f:
            f.write(b"x" * 1000)
        # An upload the daemon was running when it stopped 40 days ago: the
        # start resumes it (its file is gone, so it fails at once, now).
        accepted = os.path.join(d.user_home, "accepted.bin")
        request = {"path": accepted, "record": "warehouses/w/projects/p/records/r",
                   "filename": "f", "storageUri": "storage://bkt/k", "sha256": "00" * 32,
                   "file": {"device": 1, "inode": 1, "size": 1000, "mtimeNs": 1}}
        home_resumable = os.path.join(d.user_home, "resumable.bin")
        puts = [
            "STORE-KEY-UPLOAD-STATE-" + home_resumable, "FAILED",
            "STORE-KEY-UPLOAD-INFO-" + home_resumable, info(old, old + 10**9, 1000),
            "STORE-KEY-UPLOAD-ID-" + home_resumable, "2~resumable",
            "STORE-KEY-FILE-SIZE-" + home_resumable, "1000",
            "STORE-KEY-FILE-SHA256-" + home_resumable, "ab" * 32,
            "STORE-KEY-UPLOAD-STATE-" + accepted, "TRANSMITTING",
            "STORE-KEY-UPLOAD-INFO-" + accepted, info(old, 0, 1000),
            "STORE-KEY-UPLOAD-REQUEST-" + accepted, json.dumps(request),
        ]
        # 30 ended uploads, one every two days from a day ago: 15 of them
        # ended more than 30 days ago.
        options = ["--newest-ago", DAY, "--spacing", 2 * DAY]
        for i in range(0, len(puts), 2):
            options += ["--put", puts[i], puts[i + 1]]
        r.generate(d, 30, *options)
        d.start()
        d.wait_port(timeout=30)
        d.wait_text("Pruned the records of 15 uploads that ended more than 30d ago", timeout=30)

        client = r.Client(d.address)
        self.addCleanup(client.close)
        listed = {u.path: u for u in client.walk()[0]}
        self.assertEqual(set(listed), {frame(i) for i in range(15)} | {home_resumable, accepted})
        self.assertTrue(listed[home_resumable].resumable)
        self.assertEqual(listed[home_resumable].upload_id, "2~resumable")
        # The resumed upload runs in the background and fails once its task
        # finds the file gone; on a loaded machine that can come after the list.
        deadline = time.monotonic() + 30
        while listed[accepted].upload_state != 30:  # FAILED
            self.assertEqual(listed[accepted].upload_state, 20)  # TRANSMITTING meanwhile
            self.assertLess(time.monotonic(), deadline, "the resumed upload's failure")
            time.sleep(0.05)
            listed = {u.path: u for u in client.walk()[0]}
        self.assertIn("Resume upload file: " + accepted, d.log_text())


if __name__ == "__main__":
    unittest.main()
