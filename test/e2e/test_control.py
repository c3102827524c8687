"""The upload service end to end: ListUploads while an upload runs, after it
ended and across a restart; CancelUpload of a running multipart upload (after
which the gateway lists nothing open), the discard of a failed upload whose
file is gone, an unknown path, and cancelling twice. The built wukd (private
home) against the fake platform and the Ceph RADOS Gateway, called by the
grpc++ client (e2e_file_client) and by Connect for Node over gRPC-Web; open
uploads and objects are read back with boto3.

Uploads are slowed with WUKD_UPLOAD_RATE_LIMIT so that they are still running
when the tests look at them; nothing here measures a time.

Run through CTest (test/e2e/CMakeLists.txt sets the environment), or by hand
as test_e2e.py says, with NODE_CLIENT_DIR (test/apiserver/grpcweb-node with
its node_modules) and DESCRIPTOR_SET (build/default/test/apiserver/services.binpb).
"""

import json
import os
import shutil
import subprocess
import time
import unittest

import e2e_support as s
from test_e2e import E2EBase
from test_lifecycle import CutProxy, via
from wukd_harness import repo_root

MiB = 1024 * 1024
SERVICE = "veltora.wukd.v1alpha1.services.UploadService"


def grpc_list(d):
    """ListUploads over grpc++: the uploads, in protobuf's JSON mapping with
    the schema's field names."""
    r = s.Client(d.address)._run("list")
    assert r["code"] == 0, r
    return r["response"]["uploads"]


def grpc_cancel(d, path):
    r = s.Client(d.address)._run("cancel", "files/" + path)
    return r["code"], r["message"]


def web_call(d, method, request=None):
    """One call over gRPC-Web with Connect for Node: {"ok":true,"response":{..}}
    or {"ok":false,"code":"NotFound","message":".."}; field names in
    lowerCamelCase, 64-bit integers as strings."""
    node_dir = os.environ.get("NODE_CLIENT_DIR") or os.path.join(
        repo_root(), "test", "apiserver", "grpcweb-node")
    descriptors = os.environ.get("DESCRIPTOR_SET") or os.path.join(
        repo_root(), "build", "default", "test", "apiserver", "services.binpb")
    out = subprocess.run(
        ["node", os.path.join(node_dir, "client.mjs"), "--url", "http://" + d.address,
         "--descriptors", descriptors, "--service", SERVICE, "--method", method,
         "--request", json.dumps(request or {})],
        capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def web_list(d):
    r = web_call(d, "listUploads")
    assert r["ok"], r
    return r["response"].get("uploads", [])


def entry(uploads, path):
    found = [u for u in uploads if u["path"] == path]
    return found[0] if found else None


class ControlBase(E2EBase):
    def slow_daemon(self, rate="16MiB", **kw):
        env = dict(kw.pop("env", {}), WUKD_UPLOAD_RATE_LIMIT=rate)
        return self.daemon(env=env, **kw)

    def wait_listed(self, d, path, until, timeout=120):
        """Polls ListUploads until until(entry) holds; returns every entry seen."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            e = entry(grpc_list(d), path)
            if e is not None:
                seen.append(e)
                if until(e):
                    return seen
            self.assertLess(time.monotonic(), deadline, "last entry %r\nlog tail:\n%s"
                            % (e, d.log_text()[-3000:]))
            time.sleep(0.1)


class ListTest(ControlBase):
    """What ListUploads reports of a whole-file and a multipart upload, over
    both clients, during the transfer, after it and after a restart."""

    def test_during_after_and_across_a_restart(self):
        bucket = self.gw.bucket("e2elist")
        small, small_sha = self.file("list-small.bin", 700 * 1024, seed=50)
        big_size = 80 * MiB + 5  # 6 parts
        big, big_sha = self.file("list-big.bin", big_size, seed=51)

        d = self.slow_daemon()
        d.keep_home = True
        self.addCleanup(shutil.rmtree, d.home, True)
        c = s.Client(d.address)
        self.assertEqual(c.upload(small, small_sha, "storage://e2elist/small.bin"), (0, ""))
        c.wait_state(small, "ACTIVE", daemon=d)
        self.assertEqual(c.upload(big, big_sha, "storage://e2elist/big.bin"), (0, ""))

        # During: bytes sent count the parts in flight, so they rise between
        # part boundaries; the upload id is the one the gateway holds open.
        seen = self.wait_listed(d, big, lambda e: int(e["bytes_sent"]) > 2 * s.PART)
        e = seen[-1]
        self.assertTrue(e["running"], e)
        opened = [u["UploadId"] for u in self.gw.open_uploads(bucket) if u["Key"] == "big.bin"]
        self.assertEqual(opened, [e["upload_id"]])
        self.assertEqual(e["upload_state"], "TRANSMITTING")
        self.assertLess(int(e["bytes_sent"]), big_size)
        self.assertEqual(int(e["bytes_total"]), big_size)
        self.assertEqual(e["parts_total"], 6)
        self.assertEqual(int(e["part_size"]), s.PART)
        # Where it goes, as the request named it.
        self.assertEqual((e["record_name"], e["storage_uri"], e["filename"]),
                         (s.RECORD, "storage://e2elist/big.bin", "data.bin"))
        self.assertGreater(e["rate_bytes_per_second"], 0)
        self.assertTrue(e["resumable"])
        self.assertIn("start_time", e)
        self.assertNotIn("end_time", e)
        self.assertEqual(e["error"], "")
        seen += self.wait_listed(d, big, lambda e: e["upload_state"] == "ACTIVE")
        self.assertGreater(len([e for e in seen if e["running"]]), 5, seen)
        sent = [int(e["bytes_sent"]) for e in seen]
        self.assertEqual(sent, sorted(sent), "bytes sent went back")
        between = [b for b in sent if 0 < b < big_size and b % s.PART != 0]
        self.assertTrue(between, "bytes sent moved only at part boundaries: %r" % sent)

        # After: both ended, the newer first.
        uploads = grpc_list(d)
        self.assertEqual([u["path"] for u in uploads], [big, small])
        for u, size in ((uploads[0], big_size), (uploads[1], 700 * 1024)):
            self.assertEqual(u["upload_state"], "ACTIVE")
            self.assertEqual(int(u["bytes_sent"]), size)
            self.assertEqual(int(u["bytes_total"]), size)
            self.assertEqual(u["progress_percentage"], 100)
            self.assertEqual(u["rate_bytes_per_second"], 0)
            self.assertFalse(u["running"])
            self.assertEqual(u["upload_id"], "")
            self.assertFalse(u["resumable"])
            self.assertGreaterEqual(u["end_time"], u["start_time"])
        self.assertEqual(uploads[1]["parts_total"], 0)
        self.assertEqual(int(uploads[1]["part_size"]), 0)  # a whole-file upload
        self.assertEqual(uploads[1]["storage_uri"], "storage://e2elist/small.bin")
        self.assertObjectIs(bucket, "big.bin", big)

        # The same over gRPC-Web.
        web = web_list(d)
        self.assertEqual([u["path"] for u in web], [big, small])
        self.assertEqual(web[0]["uploadState"], "ACTIVE")
        self.assertEqual(web[0]["bytesSent"], str(big_size))
        self.assertEqual(web[0]["startTime"], uploads[0]["start_time"])

        # Across a restart: the same entries, times and states.
        d.terminate()
        self.assertEqual(d.wait(timeout=15), 0)
        d2 = self.daemon(home=d.home)
        after = grpc_list(d2)
        self.assertEqual([u["path"] for u in after], [big, small])
        for before, now in zip(uploads, after):
            for field in ("upload_state", "start_time", "end_time", "bytes_sent", "bytes_total",
                          "parts_total", "error", "running", "record_name", "storage_uri",
                          "filename"):
                self.assertEqual(now[field], before[field], field)

    def test_running_upload_over_grpc_web(self):
        self.gw.bucket("e2elist")
        size = 64 * MiB + 1
        path, sha = self.file("list-web.bin", size, seed=52)
        d = self.slow_daemon(rate="8MiB")
        c = s.Client(d.address)
        self.assertEqual(c.upload(path, sha, "storage://e2elist/web.bin"), (0, ""))
        self.wait_listed(d, path, lambda e: int(e["bytes_sent"]) > 4 * MiB)
        u = entry(web_list(d), path)
        self.assertIsNotNone(u)
        self.assertTrue(u["running"])
        self.assertEqual(u["uploadState"], "TRANSMITTING")
        self.assertGreater(int(u["bytesSent"]), 4 * MiB)
        self.assertEqual(u["bytesTotal"], str(size))
        self.assertGreater(u["rateBytesPerSecond"], 0)
        self.assertEqual(u["partsTotal"], 5)
        self.assertTrue(u["uploadId"])
        self.assertIn("startTime", u)
        self.assertNotIn("endTime", u)
        # Not waited for: the cleanup stops the daemon, the next start would resume it.


class CancelTest(ControlBase):
    """CancelUpload over both clients against the real gateway."""

    def assertNothingOpen(self, bucket, key):
        self.assertEqual([u for u in self.gw.open_uploads(bucket) if u["Key"] == key], [])

    def start_slow_upload(self, d, name, size, seed):
        path, sha = self.file(name, size, seed=seed)
        c = s.Client(d.address)
        self.assertEqual(c.upload(path, sha, "storage://e2ecancel/" + name, name), (0, ""))
        # Running, with its multipart upload open at the gateway.
        seen = self.wait_listed(d, path, lambda e: e["upload_id"] != "" and
                                int(e["bytes_sent"]) > 2 * MiB)
        upload_id = seen[-1]["upload_id"]
        self.assertIn(upload_id, [u["UploadId"] for u in self.gw.open_uploads("e2ecancel")])
        return path, upload_id

    def assertCanceled(self, d, path, name):
        self.assertNothingOpen("e2ecancel", name)
        with self.assertRaises(self.gw.s3.exceptions.NoSuchKey):
            self.gw.s3.get_object(Bucket="e2ecancel", Key=name)
        self.assertEqual(s.Client(d.address).progress(path)["state"], "FAILED")
        e = entry(grpc_list(d), path)
        self.assertIsNotNone(e)
        self.assertEqual(e["upload_state"], "FAILED")
        self.assertEqual(e["error"], "Upload canceled")
        self.assertFalse(e["running"])
        self.assertFalse(e["resumable"])
        self.assertEqual(e["upload_id"], "")
        self.assertIn("end_time", e)
        self.assertLogged(d, "info", "Cancel upload file: " + path)
        self.assertLogged(d, "error", "Upload file failed: Upload canceled")

    def test_cancel_running_multipart_upload_then_twice(self):
        self.gw.bucket("e2ecancel")
        d = self.slow_daemon(rate="8MiB")
        size = 96 * MiB + 3  # 7 parts, 12 s at the limit
        path, _ = self.start_slow_upload(d, "run-grpc.bin", size, seed=60)
        self.assertEqual(grpc_cancel(d, path), (0, ""))
        self.assertCanceled(d, path, "run-grpc.bin")

        # Twice: the second call discards what the first left, the third
        # finds nothing.
        self.assertEqual(grpc_cancel(d, path), (0, ""))
        self.assertIsNone(entry(grpc_list(d), path))
        self.assertEqual(s.Client(d.address).progress(path)["state"], "UPLOAD_STATE_UNSPECIFIED")
        self.assertEqual(grpc_cancel(d, path), (5, "No upload of file: " + path))

        # Over gRPC-Web.
        path2, _ = self.start_slow_upload(d, "run-web.bin", size, seed=61)
        r = web_call(d, "cancelUpload", {"file": "files/" + path2})
        self.assertEqual(r, {"ok": True, "response": {}})
        self.assertCanceled(d, path2, "run-web.bin")
        r = web_call(d, "cancelUpload", {"file": "files/" + path2})
        self.assertTrue(r["ok"], r)
        r = web_call(d, "cancelUpload", {"file": "files/" + path2})
        self.assertEqual((r["ok"], r["code"], r["message"]),
                         (False, "NotFound", "No upload of file: " + path2))

    def test_discard_failed_upload_after_restart_and_file_removed(self):
        self.gw.bucket("e2ecancel")
        name = "failed.bin"
        path, sha = self.file(name, 48 * MiB + 3, seed=62)
        # Parts are cut after 20 MiB went through: the upload fails with its
        # multipart upload recorded and left open for a later attempt.
        proxy = CutProxy(self.gw, 20 * MiB)
        self.addCleanup(proxy.stop)
        self.platform.set_config(via(self.gw, proxy.endpoint))
        d = self.daemon()
        d.keep_home = True
        self.addCleanup(shutil.rmtree, d.home, True)
        c = s.Client(d.address)
        self.assertEqual(c.upload(path, sha, "storage://e2ecancel/" + name, name), (0, ""))
        c.wait_state(path, "FAILED", daemon=d)
        failures = [m[len("Upload file failed: "):] for m in s.log_messages(d.log_text())
                    if m.startswith("Upload file failed: ")]
        self.assertEqual(len(failures), 1, failures)
        e = entry(grpc_list(d), path)
        self.assertEqual(e["error"], failures[0])
        self.assertTrue(e["resumable"])
        upload_id = e["upload_id"]
        self.assertIn(upload_id, [u["UploadId"] for u in self.gw.open_uploads("e2ecancel")])

        # The next start, the file removed meanwhile: the failure is still listed.
        d.terminate()
        self.assertEqual(d.wait(timeout=15), 0)
        os.remove(path)
        self.platform.set_config(s.ok_platform_config(self.gw))
        self.platform.clear_requests()
        d2 = self.daemon(home=d.home)
        e = entry(web_list(d2), path)
        self.assertEqual((e["uploadState"], e["error"], e["uploadId"]),
                         ("FAILED", failures[0], upload_id))
        self.assertFalse(e.get("resumable", False))  # the file is gone

        # The discard asks the platform for a client and aborts at the gateway.
        r = web_call(d2, "cancelUpload", {"file": "files/" + path})
        self.assertEqual(r, {"ok": True, "response": {}})
        self.assertNothingOpen("e2ecancel", name)
        self.assertTrue(any(q["url"].endswith("/GenerateSecurityToken")
                            for q in self.platform.requests()), self.platform.requests())
        self.assertIsNone(entry(grpc_list(d2), path))
        self.assertLogged(d2, "info", "Discard upload file: " + path)
        self.assertLogged(d2, "info", "Abort multipart upload: %s of: %s" % (upload_id, path))
        self.assertEqual(grpc_cancel(d2, path), (5, "No upload of file: " + path))

    def test_unknown_path_is_not_found(self):
        d = self.daemon()
        path = os.path.join(self.data, "never.bin")
        s.make_file(path, 1000)
        self.assertEqual(grpc_cancel(d, path), (5, "No upload of file: " + path))
        r = web_call(d, "cancelUpload", {"file": "files/" + path})
        self.assertEqual((r["ok"], r["code"]), (False, "NotFound"))
        missing = os.path.join(self.data, "missing.bin")
        self.assertEqual(grpc_cancel(d, missing), (5, "No upload of file: " + missing))
        self.assertEqual(grpc_list(d), [])

    def test_nul_in_a_file_name_is_an_invalid_path(self):
        """The system would act on the name before the NUL while the records
        named the whole text: a second entry for the same file."""
        d = self.daemon()
        path, digest = self.file("nul.bin", 1000)
        name = "files/" + path + "\0/etc/shadow"
        want = "Invalid file path: it contains a NUL byte"
        uri = "storage://%s/nul.bin" % self.gw.bucket("wukd_store_nul")
        for method, message in (
                ("UploadFile", s.upload_request_bytes(name, digest, uri, "nul.bin", s.RECORD)),
                ("ProgressUploadFile", s._pb_string(1, name))):
            _, _, trailers = s.grpc_web_call(d.address, method, message)
            self.assertEqual(s.grpc_web_status(trailers),
                             (3, "Get file abs path failed: " + want), method)
        r = web_call(d, "cancelUpload", {"file": name})
        self.assertEqual((r["ok"], r["code"], r["message"]), (False, "InvalidArgument", want))
        self.assertEqual(grpc_list(d), [])


if __name__ == "__main__":
    unittest.main()
