"""A repeated UploadFile for a file whose upload runs: the same request
(digest, record, storage URI, file name) joins the upload, whether it is the
same call twice, a retry during the digest check, or a client asking again
after a restart (SIGKILL or SIGTERM) that resumed the upload by itself; any
other request for the running file is refused. The built wukd (private home)
against the fake platform and the Ceph RADOS Gateway, driven by the grpc++
client; objects are read back with boto3.

Uploads are slowed with WUKD_UPLOAD_RATE_LIMIT so that they still run when a
request comes again; nothing here measures a time.

Run through CTest (test/e2e/CMakeLists.txt sets the environment), or by hand
as test_e2e.py says.
"""

import re
import shutil
import signal
import threading
import time
import unittest

import e2e_support as s
from test_control import grpc_list, entry
from test_e2e import E2EBase, multipart_requests

MiB = 1024 * 1024


def running_refusal(path):
    return (2, "Upload file failed: Upload of file: %s is already running" % path)


class JoinTest(E2EBase):
    def count(self, d, msg, log=None):
        return s.log_messages(d.log_text() if log is None else log).count(msg)

    def test_same_call_twice_joins_and_other_requests_are_refused(self):
        bucket = self.gw.bucket("e2ejoin")
        path, sha = self.file("join.bin", 96 * MiB + 5, seed=60)
        uri = "storage://e2ejoin/join.bin"
        d = self.daemon(debug=True, env={"WUKD_UPLOAD_RATE_LIMIT": "16MiB"})
        c = s.Client(d.address)

        # Two at once: one checks the digest, the other joins it (waiting for
        # the check when it comes during it).
        answers = []
        calls = [threading.Thread(target=lambda: answers.append(
            c.upload(path, sha, uri, "join.bin"))) for _ in range(2)]
        for t in calls:
            t.start()
        for t in calls:
            t.join(timeout=120)
        self.assertEqual(answers, [(0, ""), (0, "")])
        self.assertEqual(c.progress(path)["state"], "TRANSMITTING")

        # Again while it transfers: OK at once, without asking the platform.
        platform_calls = len(self.platform.requests())
        self.assertEqual(c.upload(path, sha, uri, "join.bin"), (0, ""))
        self.assertEqual(len(self.platform.requests()), platform_calls)

        # Anything else for the running file is refused as before.
        self.assertEqual(c.upload(path, "0" * 64, uri, "join.bin"), running_refusal(path))
        self.assertEqual(c.upload(path, sha, "storage://e2ejoin/other.bin", "join.bin"),
                         running_refusal(path))
        self.assertEqual(c.upload(path, sha, uri, "other-name.bin"), running_refusal(path))

        # Where it goes and how it is cut, as ListUploads reports it.
        e = entry(grpc_list(d), path)
        self.assertEqual((e["record_name"], e["storage_uri"], e["filename"]),
                         (s.RECORD, uri, "join.bin"))
        self.assertEqual(int(e["part_size"]), 16 * MiB)
        self.assertEqual(e["parts_total"], 7)

        c.wait_state(path, "ACTIVE", daemon=d)
        self.assertObjectIs(bucket, "join.bin", path)
        self.assertEqual(self.count(d, "Start upload file: " + path), 1)
        self.assertEqual(self.count(d, "Join upload file: " + path), 2)
        init, parts, complete = multipart_requests(s.trace_requests(d.log_text()),
                                                   "/e2ejoin/join.bin")
        self.assertEqual(len(init), 1)
        self.assertEqual(sorted(p for p, _ in parts), list(range(1, 8)))
        self.assertEqual(len(complete), 1)

    def stopped_then_asked_again(self, stop, status, bucket):
        """An upload cut off by `stop` after two recorded parts; the next
        daemon resumes it, the client asks again with the same request and
        joins it."""
        self.gw.bucket(bucket)
        size = 272 * MiB + 9  # 18 parts
        path, sha = self.file(bucket + ".bin", size, seed=61)
        uri = "storage://%s/obj.bin" % bucket
        two_parts = 2 * s.PART * 100.0 / size

        first = self.daemon(debug=True, env={"WUKD_UPLOAD_RATE_LIMIT": "64MiB"})
        first.keep_home = True
        self.addCleanup(shutil.rmtree, first.home, True)
        c = s.Client(first.address)
        self.assertEqual(c.upload(path, sha, uri, "obj.bin"), (0, ""))
        deadline = time.monotonic() + 120
        while c.progress(path)["percentage"] < two_parts:
            self.assertLess(time.monotonic(), deadline, "no two parts recorded")
            time.sleep(0.02)
        stop(first)
        self.assertEqual(first.wait(timeout=20), status, first.stderr())
        log1 = first.log_text()
        _, parts1, _ = multipart_requests(s.trace_requests(log1), "/%s/obj.bin" % bucket)
        upload_id = parts1[0][1]

        second = self.daemon(debug=True, home=first.home,
                             env={"WUKD_UPLOAD_RATE_LIMIT": "32MiB"})
        c = s.Client(second.address)
        self.assertEqual(c.upload(path, sha, uri, "obj.bin"), (0, ""))
        self.assertEqual(c.upload(path, "f" * 64, uri, "obj.bin"), running_refusal(path))
        done = c.wait_state(path, "ACTIVE", daemon=second)
        self.assertEqual(done["percentage"], 100)
        self.assertObjectIs(bucket, "obj.bin", path)

        log2 = second.log_text()[len(log1):]
        msgs = s.log_messages(log2)
        self.assertIn("Resume upload file: " + path, msgs)
        self.assertIn("Join upload file: " + path, msgs)
        self.assertNotIn("Start upload file: " + path, msgs)
        skipped = {int(m.split()[1]) for m in msgs if re.fullmatch(r"Part: \d+ already uploaded", m)}
        self.assertGreaterEqual(len(skipped), 2)
        init, parts2, complete = multipart_requests(s.trace_requests(log2), "/%s/obj.bin" % bucket)
        self.assertEqual(init, [], "a new multipart upload was initiated")
        self.assertFalse({p for p, _ in parts2} & skipped, "a recorded part was sent again")
        self.assertEqual({p for p, _ in parts2} | skipped, set(range(1, 19)))
        self.assertEqual({u for _, u in parts2}, {upload_id})
        self.assertEqual([u for u, _ in complete], [upload_id])
        self.assertEqual(self.gw.open_uploads(bucket), [])

    def test_after_sigkill_the_same_call_joins_the_resumed_upload(self):
        self.stopped_then_asked_again(lambda d: d.kill(), -signal.SIGKILL, "e2ejoinkill")

    def test_after_sigterm_the_same_call_joins_the_resumed_upload(self):
        self.stopped_then_asked_again(lambda d: d.terminate(), 0, "e2ejointerm")


if __name__ == "__main__":
    unittest.main()
