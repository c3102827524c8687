"""The soak's fault proxy in front of the real test gateway, driven by boto3
(an independent S3 client, no retries): what it records for a multipart
upload, and each fault as the client and the store see it. The soak's
verdicts rest on these records.

    S3GW_ENV=.../env python3 -m unittest -v fault_proxy_test
"""

import os
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SRC, "test", "harness"), os.path.join(SRC, "test", "e2e"), HERE]

import boto3  # noqa: E402
import botocore.config  # noqa: E402
from botocore.exceptions import BotoCoreError, ClientError  # noqa: E402

import e2e_support as s  # noqa: E402
from fault_proxy import HOLD, FaultProxy, Trigger  # noqa: E402

MiB = 1 << 20
BUCKET = "soakproxy"


def client_through(endpoint, gw, read_timeout=10):
    config = botocore.config.Config(
        s3={"addressing_style": "path"}, retries={"total_max_attempts": 1},
        connect_timeout=3, read_timeout=read_timeout,
        request_checksum_calculation="when_required",
        response_checksum_validation="when_required")
    return boto3.client("s3", endpoint_url="https://" + endpoint, verify=gw.ca_file,
                        aws_access_key_id=gw.access_key, aws_secret_access_key=gw.secret_key,
                        region_name="us-east-1", config=config)


class FaultProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = s.Gateway()
        cls.gw.bucket(BUCKET)
        gw_dir = s.env_file_values(os.environ["S3GW_ENV"])["S3GW_DIR"]
        cls.proxy = FaultProxy(gw_dir, cls.gw.endpoint, cls.gw.ca_file)
        cls.s3 = client_through(cls.proxy.endpoint, cls.gw)
        cls.direct = cls.gw.s3

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        for u in cls.gw.open_uploads(BUCKET):
            cls.direct.abort_multipart_upload(Bucket=BUCKET, Key=u["Key"], UploadId=u["UploadId"])
        for o in cls.direct.list_objects_v2(Bucket=BUCKET).get("Contents", []):
            cls.direct.delete_object(Bucket=BUCKET, Key=o["Key"])

    def setUp(self):
        self.proxy.reset()

    def initiate(self, key):
        """A multipart upload opened straight at the gateway."""
        uid = self.direct.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        self.addCleanup(self.abort_quietly, key, uid)
        return uid

    def abort_quietly(self, key, uid):
        try:
            self.direct.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=uid)
        except ClientError:
            pass

    def finished(self, count=1):
        """The proxy's records once it is done with `count` requests (the
        client may see an answer or a cut before the proxy has noted it)."""
        deadline = time.monotonic() + 10
        while True:
            reqs = self.proxy.requests()
            if len(reqs) >= count and all(r.t_end is not None for r in reqs):
                return reqs
            self.assertLess(time.monotonic(), deadline, "proxy not done: %r"
                            % [r.as_dict() for r in reqs])
            time.sleep(0.01)

    def stored_parts(self, key, uid):
        return [p["PartNumber"] for p in
                self.direct.list_parts(Bucket=BUCKET, Key=key, UploadId=uid).get("Parts", [])]

    def test_records_every_request_of_a_multipart_upload(self):
        key = "recorded.bin"
        data = [os.urandom(5 * MiB), os.urandom(1000)]
        uid = self.s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        etags = [self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=uid, PartNumber=i + 1,
                                     Body=d)["ETag"] for i, d in enumerate(data)]
        self.s3.complete_multipart_upload(
            Bucket=BUCKET, Key=key, UploadId=uid,
            MultipartUpload={"Parts": [{"PartNumber": i + 1, "ETag": e}
                                       for i, e in enumerate(etags)]})
        self.assertEqual(self.gw.read(BUCKET, key), b"".join(data))

        got = [(r.kind, r.part, r.upload_id, r.status, r.answered_by)
               for r in self.finished(4)]
        self.assertEqual(got, [("initiate", None, uid, 200, "store"),
                               ("part", 1, uid, 200, "store"),
                               ("part", 2, uid, 200, "store"),
                               ("complete", None, uid, 200, "store")])
        for r, d in zip(self.proxy.requests()[1:3], data):
            self.assertEqual((r.length, r.received, r.forwarded), (len(d),) * 3)
            self.assertTrue(r.t_head <= r.t_store <= r.t_delivered <= r.t_end)
            self.assertIsNone(r.error)

    def test_slowdown_answers_503_without_forwarding(self):
        key = "slow.bin"
        uid = self.initiate(key)
        self.proxy.slowdown(60)
        with self.assertRaises(ClientError) as e:
            self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=uid, PartNumber=1,
                                Body=os.urandom(MiB))
        self.assertEqual(e.exception.response["Error"]["Code"], "SlowDown")
        self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 503)
        [r] = self.finished()
        self.assertEqual((r.status, r.answered_by, r.store_status, r.received, r.forwarded),
                         (503, "proxy", None, MiB, 0))
        self.assertEqual(self.stored_parts(key, uid), [])

        self.proxy.slowdown(0)
        self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=uid, PartNumber=1, Body=b"x" * 10)
        self.assertEqual(self.stored_parts(key, uid), [1])

    def test_cut_at_a_byte_of_a_part(self):
        key = "cut.bin"
        uid = self.initiate(key)
        fired = []

        def cut(req):
            fired.append(req)
            self.proxy.cut()

        self.proxy.arm(Trigger.part(1, MiB + 7), cut)
        with self.assertRaises(BotoCoreError):
            self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=uid, PartNumber=1,
                                Body=os.urandom(4 * MiB))
        [r] = self.finished()
        self.assertEqual(fired, [r])
        self.assertEqual(r.forwarded, MiB + 7)
        self.assertEqual((r.status, r.error), (None, "cut"))
        self.assertEqual(self.proxy.in_flight_at_fault, [r])
        self.assertEqual(self.stored_parts(key, uid), [])
        # New connections are served again.
        self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=uid, PartNumber=1, Body=b"y" * 10)
        self.assertEqual(self.stored_parts(key, uid), [1])

    def test_completion_held_before_or_after_the_store(self):
        for when, completed in (("before", False), ("after", True)):
            with self.subTest(when=when):
                self.proxy.reset()
                key = "held-%s.bin" % when
                uid = self.initiate(key)
                etag = self.direct.upload_part(Bucket=BUCKET, Key=key, UploadId=uid,
                                               PartNumber=1, Body=b"z" * 100)["ETag"]
                release = threading.Event()
                self.proxy.arm(Trigger.complete(when), lambda req: HOLD, release.is_set)
                s3 = client_through(self.proxy.endpoint, self.gw, read_timeout=3)
                with self.assertRaises(BotoCoreError):  # no answer in time
                    s3.complete_multipart_upload(
                        Bucket=BUCKET, Key=key, UploadId=uid,
                        MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
                release.set()
                open_ids = [u["UploadId"] for u in self.gw.open_uploads(BUCKET)]
                self.assertEqual(uid not in open_ids, completed)
                [r] = self.finished()
                self.assertEqual(r.store_status, 200 if completed else None)
                self.assertIsNone(r.t_delivered)

    def test_stall_leaves_new_connections_unanswered_until_it_ends(self):
        s3 = client_through(self.proxy.endpoint, self.gw, read_timeout=2)
        self.proxy.stall()
        started = time.monotonic()
        with self.assertRaises(BotoCoreError):
            s3.head_bucket(Bucket=BUCKET)
        self.assertGreater(time.monotonic() - started, 1.5)
        self.assertEqual(self.proxy.requests(), [])  # not even its head was read
        self.proxy.unstall()
        s3.head_bucket(Bucket=BUCKET)
        self.assertEqual([r.status for r in self.finished()], [200])


if __name__ == "__main__":
    unittest.main()
