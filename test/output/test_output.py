"""The daemon's log output when standard output is unusable: closed at start,
a pipe whose reader is gone, or a pipe whose reader goes away in the middle of
an upload. The log file must get every line, the failing standard output is
reported once, and the daemon lives on.

StreamTest needs only the built daemon; UploadTest adds the S3 gateway and
the fake platform (run through CTest, which sets S3GW_ENV, FAKE_PLATFORM_DIR,
E2E_CLIENT and WUKD_BINARY).
"""

import os
import shutil
import tempfile
import threading
import unittest

import e2e_support as s
from wukd_harness import Daemon

BROKEN_PIPE = "Failed to write to log, write /dev/stdout: broken pipe\n"


def progress_call(d, name):
    """A gRPC-Web ProgressUploadFile call with curl; returns (code, message)."""
    _, _, trailers = s.grpc_web_call(d.address, "ProgressUploadFile", s._pb_string(1, name))
    return s.grpc_web_status(trailers)


def files_under(root):
    for top, _, names in os.walk(root):
        for n in names:
            yield os.path.join(top, n)


class StreamTest(unittest.TestCase):
    def test_log_file_gets_every_line_whatever_standard_output_is(self):
        rows = [
            # what, stdout of the daemon, reports of a failed write on stderr
            ("closed", "closed", 0),
            ("a pipe nobody reads (wukd | head -c0)", "pipe", 1),
        ]
        for what, target, reports in rows:
            with self.subTest(what):
                write_end = None
                if target == "pipe":
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    target = write_end
                d = Daemon(stdout=target)
                self.addCleanup(d.close)
                d.start()
                if write_end is not None:
                    os.close(write_end)
                d.wait_port(timeout=20)
                for i in range(5):
                    code, message = progress_call(d, "files//nonexistent/out-%d.bin" % i)
                    self.assertEqual(code, 2, message)
                d.wait_text("/nonexistent/out-4.bin: no such file or directory")
                self.assertTrue(d.running())

                msgs = s.log_messages(d.log_text())
                self.assertIn("Wuk Initializing", msgs)
                self.assertIn("gRPC server is starting on port %d" % d.port, msgs)
                for i in range(5):
                    self.assertIn("Get file abs path failed: File not exist: stat "
                                  "/nonexistent/out-%d.bin: no such file or directory" % i, msgs)
                self.assertEqual(d.stderr().count(BROKEN_PIPE), reports, d.stderr())
                self.assertEqual(d.stderr().count("Failed to write to log"), reports, d.stderr())
                # No line went into a file that happened to get descriptor 1.
                for path in files_under(d.store_path()):
                    with open(path, "rb") as f:
                        self.assertNotIn(b"level=", f.read(), path)

                d.terminate()
                self.assertEqual(d.wait(timeout=20), 0, d.stderr())
                d.close()


class UploadTest(unittest.TestCase):
    """The reader of standard output goes away while a multipart upload runs."""

    @classmethod
    def setUpClass(cls):
        cls.gw = s.Gateway()
        cls.bucket = cls.gw.bucket("outputpipe")
        cls.platform = s.FakePlatform(s.ok_platform_config(cls.gw))
        cls.data = tempfile.mkdtemp(prefix="output-data-")

    @classmethod
    def tearDownClass(cls):
        cls.platform.stop()
        shutil.rmtree(cls.data, ignore_errors=True)

    def test_reader_gone_mid_upload(self):
        read_end, write_end = os.pipe()
        d = Daemon(env={
            "WUKD_PLATFORM_ENDPOINT": self.platform.url,
            "WUKD_PLATFORM_ACCESSTOKEN": s.make_token(),
            "WUK_PLATFORM_ACCESSTOKEN": None,
            "SSL_CERT_FILE": self.gw.ca_file,
        }, stdout=write_end)
        self.addCleanup(d.close)
        d.start()
        os.close(write_end)

        # Read standard output until the first part is done, then go away.
        seen = bytearray()
        closed = threading.Event()

        def reader():
            try:
                while b"Upload progress: " not in seen:
                    chunk = os.read(read_end, 65536)
                    if not chunk:
                        break
                    seen.extend(chunk)
            finally:
                os.close(read_end)
                closed.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        d.wait_port(timeout=20)

        path = os.path.join(self.data, "big.bin")
        sha = s.make_file(path, 10 * s.PART, seed=77)  # ten parts, at least three rounds
        c = s.Client(d.address)
        self.assertEqual(c.upload(path, sha, "storage://outputpipe/big.bin"), (0, ""))
        self.assertTrue(closed.wait(timeout=300), "no part finished")
        t.join(timeout=10)
        self.assertNotIn(b"Upload file success", bytes(seen), "the reader left too late")

        c.wait_state(path, "ACTIVE", daemon=d)
        self.assertTrue(d.running(), d.stderr())
        self.assertEqual(self.gw.sha256_of(self.bucket, "big.bin"), sha)
        msgs = s.log_messages(d.log_text())
        self.assertIn("Upload file success: " + path, msgs)
        self.assertEqual(len([m for m in msgs if m.startswith("Upload progress: ")]), 10)
        self.assertEqual(d.stderr().count(BROKEN_PIPE), 1, d.stderr())
        d.terminate()
        self.assertEqual(d.wait(timeout=20), 0, d.stderr())


if __name__ == "__main__":
    unittest.main()
