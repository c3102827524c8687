"""Uploads end to end: the wukd binary (private home) against the fake
platform and a Ceph RADOS Gateway, driven by the grpc++ client and by curl
for gRPC-Web; objects are read back with boto3.

Run through CTest (test/e2e/CMakeLists.txt sets the environment), or by hand:
    S3GW_ENV=/tmp/gw/env FAKE_PLATFORM_DIR=build/default/test/fake-platform/node \\
    PYTHONPATH=test/harness python3 -m unittest -v test_e2e.UploadTest
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import tempfile
import threading
import time
import unittest
import urllib.parse

import e2e_support as s
from recording_proxy import RecordingProxy

MiB = 1024 * 1024
TAGS = {
    "X-WUK-RECORD-ID": "rec3",
    "X-WUK-PROJECT-ID": "proj2",
    "X-WUK-WAREHOUSE-ID": "wh1",
    "x-wuk-organization-id": s.ORG_ID,
    "x-wuk-user-id": s.USER_ID,
}


class E2EBase(unittest.TestCase):
    """One fake platform per suite and a scratch directory for test files."""

    @classmethod
    def setUpClass(cls):
        cls.gw = s.Gateway()
        cls.platform = s.FakePlatform(s.ok_platform_config(cls.gw))
        cls.data = tempfile.mkdtemp(prefix="e2e-data-")

    @classmethod
    def tearDownClass(cls):
        cls.platform.stop()
        shutil.rmtree(cls.data, ignore_errors=True)

    def setUp(self):
        self.platform.set_config(s.ok_platform_config(self.gw))

    def daemon(self, **kw):
        d = s.start_daemon(self.platform.url, self.gw, **kw)
        self.addCleanup(d.close)
        return d

    def file(self, name, size, seed=0):
        path = os.path.join(self.data, name)
        return path, s.make_file(path, size, seed)

    def assertObjectIs(self, bucket, key, path):
        with open(path, "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(self.gw.sha256_of(bucket, key), want, "object %s/%s" % (bucket, key))

    def assertLogged(self, d, level, msg):
        entries = s.log_entries(d.log_text())
        self.assertIn((level, msg), entries, "log lines:\n" + "\n".join(
            "%s %s" % e for e in entries if e[0] != "debug"))


def tags_of_header(value):
    return dict(urllib.parse.parse_qsl(value, keep_blank_values=True))


def multipart_requests(trace, key_path):
    """Initiation, part uploads and completion among the traced requests."""
    init, parts, complete = [], [], []
    for line, headers in trace:
        method, target = line.split(" ")[:2]
        path, _, query = target.partition("?")
        if path != key_path:
            continue
        q = urllib.parse.parse_qs(query, keep_blank_values=True)
        if method == "POST" and "uploads" in q:
            init.append(headers)
        elif method == "PUT" and "partNumber" in q:
            parts.append((int(q["partNumber"][0]), q["uploadId"][0]))
        elif method == "POST" and "uploadId" in q:
            complete.append((q["uploadId"][0], headers))
    return init, parts, complete


class UploadTest(E2EBase):
    """A whole-file and a multipart upload, read back byte for byte."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bucket = cls.gw.bucket("e2eupload")

    def test_small_file_whole_put_carries_six_tags(self):
        d = self.daemon()
        c = s.Client(d.address)
        path, sha = self.file("small.bin", 3 * MiB + 17, seed=1)
        self.assertEqual(c.upload(path, sha, "storage://e2eupload/dir/small.bin", "small.bin"),
                         (0, ""))
        done = c.wait_state(path, "ACTIVE", daemon=d)
        self.assertEqual(done["percentage"], 100)
        self.assertObjectIs(self.bucket, "dir/small.bin", path)
        self.assertEqual(self.gw.tags(self.bucket, "dir/small.bin"),
                         dict(TAGS, **{"X-WUK-FILENAME": "small.bin"}))
        self.assertLogged(d, "info", "Start upload file: " + path)
        self.assertLogged(d, "info", "Upload file success: " + path)

    def test_files_below_folders_named_like_files(self):
        # Only the leading "files/" of a name is removed: these resolve to
        # themselves, and their look-alikes without the inner "files/" are
        # left alone.
        d = self.daemon()
        c = s.Client(d.address)
        for i, rel in enumerate(("files/a.bin", "profiles/x.bin")):
            with self.subTest(rel=rel):
                os.makedirs(os.path.join(self.data, os.path.dirname(rel)), exist_ok=True)
                path, sha = self.file(rel, 2000 + i, seed=20 + i)
                decoy, _ = self.file(rel.replace("files/", ""), 100, seed=30 + i)
                key = "below/" + rel
                self.assertEqual(c.upload(path, sha, "storage://e2eupload/" + key), (0, ""))
                c.wait_state(path, "ACTIVE", daemon=d)
                self.assertObjectIs(self.bucket, key, path)
                p = c.progress(decoy)
                self.assertEqual((p["code"], p["state"]), (0, "UPLOAD_STATE_UNSPECIFIED"))

    def test_small_file_over_grpc_web(self):
        d = self.daemon()
        path, sha = self.file("web.bin", 700 * 1024, seed=2)
        req = s.upload_request_bytes("files/" + path, sha, "storage://e2eupload/web.bin",
                                     "web.bin", s.RECORD)
        http, frames, trailers = s.grpc_web_call(d.address, "UploadFile", req)
        self.assertEqual((http, s.grpc_web_status(trailers)), (200, (0, "")))
        self.assertEqual(frames, [b""])  # google.protobuf.Empty
        deadline = time.monotonic() + 120
        while True:
            _, frames, trailers = s.grpc_web_call(
                d.address, "ProgressUploadFile", s._pb_string(1, "files/" + path))
            self.assertEqual(s.grpc_web_status(trailers), (0, ""))
            pct, state = decode_progress(frames[0])
            if state == 40 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((pct, state), (100.0, 40))
        self.assertObjectIs(self.bucket, "web.bin", path)
        self.assertEqual(self.gw.tags(self.bucket, "web.bin")["X-WUK-FILENAME"], "web.bin")

    def test_multipart_100mib_tags_on_initiation_and_completion(self):
        d = self.daemon(debug=True)
        c = s.Client(d.address)
        size = 100 * MiB + 5  # 7 parts, the last of 4 MiB + 5 bytes
        path, sha = self.file("big.bin", size, seed=3)
        self.assertEqual(c.upload(path, sha, "storage://e2eupload/big/100m.bin", "100m.bin"),
                         (0, ""))
        done = c.wait_state(path, "ACTIVE", daemon=d)
        self.assertEqual(done["percentage"], 100)
        self.assertObjectIs(self.bucket, "big/100m.bin", path)

        init, parts, complete = multipart_requests(s.trace_requests(d.log_text()),
                                                   "/e2eupload/big/100m.bin")
        want = dict(TAGS, **{"X-WUK-FILENAME": "100m.bin"})
        self.assertEqual(len(init), 1)
        self.assertEqual(tags_of_header(init[0].get("x-amz-tagging", "")), want)
        self.assertEqual(init[0].get("content-type"), "application/octet-stream")
        self.assertEqual(sorted(p for p, _ in parts), list(range(1, 8)))
        self.assertEqual(len(complete), 1)
        upload_id, complete_headers = complete[0]
        self.assertEqual({u for _, u in parts}, {upload_id})
        self.assertEqual(tags_of_header(complete_headers.get("x-amz-tagging", "")), want)
        self.assertEqual(self.gw.open_uploads(self.bucket), [])


def decode_progress(msg):
    """ProgressUploadFileResponse: field 1 double, field 2 enum."""
    pct, state, i = 0.0, 0, 0
    while i < len(msg):
        tag = msg[i]
        i += 1
        if tag == 0x09:
            pct = struct.unpack("<d", msg[i:i + 8])[0]
            i += 8
        elif tag == 0x10:
            state, shift = 0, 0
            while True:
                b = msg[i]
                i += 1
                state |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
        else:
            raise AssertionError("unexpected field tag %#x" % tag)
    return pct, state


class ResumeTest(E2EBase):
    """SIGKILL during a multipart upload; the next daemon on the same home
    continues the recorded upload by itself, without a client asking again."""

    def test_killed_daemon_resumes_with_recorded_upload_id(self):
        bucket = self.gw.bucket("e2eresume")
        size = 272 * MiB + 9  # 18 parts
        path, sha = self.file("resume.bin", size, seed=4)
        two_parts = 2 * s.PART * 100.0 / size

        first = self.daemon(debug=True)
        first.keep_home = True
        self.addCleanup(shutil.rmtree, first.home, True)
        c = s.Client(first.address)
        self.assertEqual(c.upload(path, sha, "storage://e2eresume/resume.bin", "resume.bin"),
                         (0, ""))
        deadline = time.monotonic() + 120
        while True:
            p = c.progress(path)
            self.assertEqual(p["code"], 0, p)
            if p["percentage"] >= two_parts:
                break
            self.assertNotEqual(p["state"], "ACTIVE", "upload ended before the kill")
            self.assertLess(time.monotonic(), deadline, "no two parts recorded: %r" % p)
            time.sleep(0.02)
        first.kill()
        self.assertEqual(first.wait(), -signal.SIGKILL)
        first_log = first.log_text()
        recorded = [re.findall(r"\d+", m) for m in s.log_messages(first_log)
                    if m.startswith("Already uploaded parts: ")]
        self.assertGreaterEqual(len(recorded), 2)
        _, parts1, _ = multipart_requests(s.trace_requests(first_log), "/e2eresume/resume.bin")
        upload_id = parts1[0][1]

        second = self.daemon(debug=True, home=first.home)
        c = s.Client(second.address)
        # The killed task left TRANSMITTING and the stored percentage, and the
        # new daemon goes on from there by itself.
        p = c.progress(path)
        self.assertEqual(p["code"], 0)
        self.assertIn(p["state"], ("TRANSMITTING", "ACTIVE"))
        self.assertGreaterEqual(p["percentage"], two_parts)
        c.wait_state(path, "ACTIVE", daemon=second)
        self.assertLogged(second, "info", "Resume upload file: " + path)
        self.assertObjectIs(bucket, "resume.bin", path)

        log2 = second.log_text()[len(first_log):]
        msgs = s.log_messages(log2)
        skipped = {int(m.split()[1]) for m in msgs if re.fullmatch(r"Part: \d+ already uploaded", m)}
        needed = {int(m.split()[1]) for m in msgs if re.fullmatch(r"Part: \d+ need to upload", m)}
        # The store holds the last batch written before the kill: the last
        # "Already uploaded parts" line, or the one before it when the kill
        # fell between that line and its batch.
        self.assertIn(sorted(skipped), [sorted(map(int, r)) for r in recorded[-2:]])
        self.assertGreaterEqual(len(skipped), 2)
        self.assertEqual(skipped | needed, set(range(1, 19)))
        self.assertFalse(skipped & needed)
        self.assertTrue(any(m.startswith("Get upload id: %s by: " % upload_id) for m in msgs),
                        "recorded upload id %s not read back" % upload_id)
        init, parts2, complete = multipart_requests(s.trace_requests(log2), "/e2eresume/resume.bin")
        self.assertEqual(init, [], "a new multipart upload was initiated")
        self.assertEqual(sorted(p for p, _ in parts2), sorted(needed))
        self.assertEqual({u for _, u in parts2}, {upload_id})
        self.assertEqual([u for u, _ in complete], [upload_id])
        self.assertNotIn(upload_id, [u["UploadId"] for u in self.gw.open_uploads(bucket)])


UPLOAD_FAILED = "Upload file failed: "


class FailureTest(E2EBase):
    """Each failure reaches the client as code Unknown with its full text, and
    the handler logs the inner text at error level."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bucket = cls.gw.bucket("e2efail")
        cls.path = os.path.join(cls.data, "f.bin")
        cls.sha = s.make_file(cls.path, 4096, 5)

    def check(self, d, got, message, log):
        self.assertEqual(got, (2, message))
        self.assertLogged(d, "error", log)

    def test_path_failures(self):
        d = self.daemon()
        c = s.Client(d.address)
        missing = os.path.join(self.data, "missing.bin")
        fifo = os.path.join(self.data, "pipe")
        os.mkfifo(fifo)
        fifo_link = os.path.join(self.data, "pipe-link")
        os.symlink(fifo, fifo_link)
        not_exist = "Get file abs path failed: File not exist: stat %s: no such file or directory"
        pipe = "Get file abs path failed: File path is a named pipe, should be a regular file"
        device = ("Get file abs path failed: File path is a character device, should be a "
                  "regular file")
        rows = [
            ("missing file", "files/" + missing, not_exist % missing),
            ("directory", "files/" + self.data,
             "Get file abs path failed: File path is dir, should be file"),
            ("empty name", "", not_exist % ""),
            ("only the prefix", "files/", not_exist % ""),
            # Refused before anything reads them: the digest would wait for a
            # writer forever, or never reach the end of /dev/zero.
            ("named pipe", "files/" + fifo, pipe),
            ("link to a named pipe", "files/" + fifo_link, pipe),
            ("endless device", "files//dev/zero", device),
        ]
        for what, name, message in rows:
            with self.subTest(what):
                log = message[len("Get file abs path failed: "):]
                up = c.upload(None, self.sha, "storage://e2efail/x", name=name)
                self.check(d, up, message, "Get file abs path failed: " + log)
                p = c.progress(None, name=name)
                self.assertEqual((p["code"], p["message"]), (2, message))
                # gRPC-Web carries the same status.
                _, _, trailers = s.grpc_web_call(d.address, "UploadFile", s.upload_request_bytes(
                    name, self.sha, "storage://e2efail/x", "x", s.RECORD))
                self.assertEqual(s.grpc_web_status(trailers), (2, message))
        # Nothing was started or reserved: the pipe, once a regular file,
        # uploads at once.
        os.remove(fifo)
        sha = s.make_file(fifo, 1000, 9)
        self.gw.bucket("e2efail")
        self.assertEqual(c.upload(fifo_link, sha, "storage://e2efail/pipe"), (0, ""))
        c.wait_state(fifo_link, "ACTIVE", daemon=d)

    def test_request_and_platform_failures(self):
        d = self.daemon()
        c = s.Client(d.address)
        ok = s.ok_platform_config(self.gw)
        no_storage = dict(ok, warehouse={"storage": None})
        with_scheme = dict(ok, warehouse={"storage": {"endpoint": "https://" + self.gw.endpoint,
                                                      "region": "us-east-1"}})
        http401 = dict(ok, modes={"GenerateSecurityToken": "http401"})
        denied = dict(ok, modes={"GetWarehouse": "denied"}, message="warehouse wh1 is closed")
        rows = [
            # what, platform answers, record, storage uri, sha256, inner text, platform calls
            ("record name does not match", ok, "projects/p/records/r", "storage://e2efail/k",
             self.sha, "invalid project name: parse record name: no match found for given string",
             0),
            ("platform answers 401", http401, s.RECORD, "storage://e2efail/k", self.sha,
             "get security token failed: call GenerateSecurityToken failed: unauthenticated: "
             "HTTP status 401 Unauthorized", 1),
            ("warehouse lookup denied", denied, s.RECORD, "storage://e2efail/k", self.sha,
             "get platform failed: permission_denied: warehouse wh1 is closed", 2),
            ("warehouse without storage", no_storage, s.RECORD, "storage://e2efail/k", self.sha,
             "init minio client failed: Endpoint:  does not follow ip address or domain name "
             "standards.", 2),
            ("storage endpoint with a scheme", with_scheme, s.RECORD, "storage://e2efail/k",
             self.sha, "init minio client failed: Endpoint url cannot have fully qualified "
             "paths.", 2),
            ("storage uri does not match", ok, s.RECORD, "s3://e2efail/k", self.sha,
             "parse storage uri: no match found for given string", 2),
            ("bucket with a dash", ok, s.RECORD, "storage://e2e-fail/k", self.sha,
             "parse storage uri: no match found for given string", 2),
            ("digest in upper case", ok, s.RECORD, "storage://e2efail/k", self.sha.upper(),
             "File sha256 not match, actual: %s, expect: %s" % (self.sha, self.sha.upper()), 2),
        ]
        for what, answers, record, uri, sha, inner, calls in rows:
            with self.subTest(what):
                self.platform.set_config(answers)
                self.platform.clear_requests()
                got = c.upload(self.path, sha, uri, record=record)
                self.check(d, got, UPLOAD_FAILED + inner, UPLOAD_FAILED + inner)
                self.assertEqual(len(self.platform.requests()), calls)
                _, _, trailers = s.grpc_web_call(d.address, "UploadFile", s.upload_request_bytes(
                    "files/" + self.path, sha, uri, "f.bin", record))
                self.assertEqual(s.grpc_web_status(trailers), (2, UPLOAD_FAILED + inner))
        # No failure started an upload.
        p = c.progress(self.path)
        self.assertEqual((p["state"], p["percentage"]), ("UPLOAD_STATE_UNSPECIFIED", 0))

    def test_unreadable_file(self):
        d = self.daemon()
        c = s.Client(d.address)
        # Regular to stat, but reading offset 0 of one's own memory fails.
        code, message = c.upload("/proc/self/mem", self.sha, "storage://e2efail/k")
        self.assertEqual(code, 2)
        self.assertTrue(message.startswith(UPLOAD_FAILED + "Cal file sha256 failed: read file: "),
                        message)
        self.assertLogged(d, "error", message)

    def test_token_failures(self):
        header = s.b64url(b'{"alg":"none"}')
        padded = s.base64.urlsafe_b64encode(b'{"orgId":"o","userId":"u"}').decode()
        self.assertTrue(padded.endswith("="))
        rows = [
            # what, daemon token, extra env, logged before the handler's line
            ("no token at all", "", {}, []),
            # The calls would carry the user's token: its claims label the
            # object, not the daemon's.
            ("user token without claims", s.make_token(),
             {"WUK_PLATFORM_ACCESSTOKEN": "user-token-no-claims"}, []),
            ("no payload segment", "abc", {}, []),
            ("padded payload", "%s.%s.sig" % (header, padded), {}, []),
            ("payload not JSON", "%s.%s.sig" % (header, s.b64url(b"{orgId")), {},
             ["json decoding failed: "]),
        ]
        for what, token, env, before in rows:
            with self.subTest(what):
                self.platform.clear_requests()
                d = self.daemon(token=token, env=env)
                code, message = s.Client(d.address).upload(self.path, self.sha,
                                                            "storage://e2efail/k")
                self.assertEqual(code, 2)
                prefix = UPLOAD_FAILED + "get user tags failed: "
                self.assertTrue(message.startswith(prefix), message)
                cause = message[len(prefix):]
                self.assertTrue(cause, message)
                for secret in [token] + list(env.values()):
                    if secret:
                        self.assertNotIn(secret, message)
                entries = [(lv, m) for lv, m in s.log_entries(d.log_text()) if lv == "error"]
                want = [m for m in before] + ["decode token payload error: " + cause,
                                              UPLOAD_FAILED + "get user tags failed: " + cause]
                got = [m for _, m in entries if not m.startswith("finished unary call")]
                self.assertEqual(len(got), len(want), got)
                for g, w in zip(got, want):
                    self.assertTrue(g.startswith(w), (g, w))
                self.assertEqual(self.platform.requests(), [], "no platform call expected")
                d.close()


GST_BODY = "00000000060a040880f524"


class TrustTest(E2EBase):
    """A CA file the daemon cannot read at its first TLS connection: the
    failure is logged once with the path and the reason, and the next
    connection loads the file again instead of keeping an empty store."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bucket = cls.gw.bucket("e2etrust")

    def test_unreadable_ca_file_is_loaded_again_once_readable(self):
        # Root reads every file: the daemon runs as a throw-away account, and
        # the test file and the CA copy are where that account can reach them.
        account = s.make_account()
        self.addCleanup(s.remove_account, account)
        shared = tempfile.mkdtemp(prefix="e2e-trust-")
        self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
        os.chmod(shared, 0o755)
        ca = os.path.join(shared, "ca.pem")
        shutil.copyfile(self.gw.ca_file, ca)
        path = os.path.join(shared, "trust.bin")
        sha = s.make_file(path, 2 * MiB, seed=5)
        os.chmod(path, 0o644)
        os.chmod(ca, 0)

        d = s.start_daemon(self.platform.url, self.gw, env={"SSL_CERT_FILE": ca},
                           user=account.pw_name)
        self.addCleanup(d.close)
        c = s.Client(d.address)
        self.assertEqual(c.upload(path, sha, "storage://e2etrust/first.bin", "trust.bin"), (0, ""))
        c.wait_state(path, "FAILED", daemon=d)
        self.assertIn("certificate", d.log_text())

        os.chmod(ca, 0o644)
        self.assertEqual(c.upload(path, sha, "storage://e2etrust/second.bin", "trust.bin"), (0, ""))
        c.wait_state(path, "ACTIVE", daemon=d)
        self.assertObjectIs(self.bucket, "second.bin", path)
        warnings = [m for lv, m in s.log_entries(d.log_text())
                    if lv == "warning" and "Cannot load trusted CA certificates" in m]
        self.assertEqual(warnings, ["Cannot load trusted CA certificates: open %s: permission "
                                    "denied; trying again at the next TLS connection" % ca])


class AuthorizationTest(E2EBase):
    """Which token the platform calls carry, and the credentials request as
    the platform received it."""

    def platform_calls(self):
        out = {}
        for r in self.platform.requests():
            method = r["url"].rsplit("/", 1)[-1]
            out[method] = (dict(s.headers_of(r)).get("authorization"), r["body"], r)
        return out

    def upload_small(self, d, name):
        c = s.Client(d.address)
        path, sha = self.file(name, 1000, seed=len(name))
        self.assertEqual(c.upload(path, sha, "storage://e2eauth/" + name, name), (0, ""))
        c.wait_state(path, "ACTIVE", daemon=d)
        return self.gw.tags("e2eauth", name)

    def test_token_choice(self):
        # The object's tags name the account of the token the platform calls
        # carry, whichever configuration it came from.
        self.gw.bucket("e2eauth")
        daemon_token = s.make_token()
        user_token = s.make_token("org-env", "user-env", sig="signature with blanks kept")
        file_token = s.make_token("org-file", "user-file")
        rows = [
            # what, daemon token, user env, user config file, bearer, (org, user) tags
            ("daemon token only", daemon_token, {}, None, daemon_token, (s.ORG_ID, s.USER_ID)),
            ("user token from the environment", daemon_token,
             {"WUK_PLATFORM_ACCESSTOKEN": user_token}, None, user_token, ("org-env", "user-env")),
            ("user token from the config file", daemon_token, {}, file_token, file_token,
             ("org-file", "user-file")),
            ("user token only", "", {}, file_token, file_token, ("org-file", "user-file")),
        ]
        for i, (what, token, env, in_file, want, (org, user)) in enumerate(rows):
            with self.subTest(what):
                self.platform.clear_requests()
                home = tempfile.mkdtemp(prefix="wukd-home-")
                self.addCleanup(shutil.rmtree, home, True)
                if in_file:
                    os.makedirs(os.path.join(home, ".wuk"))
                    with open(os.path.join(home, ".wuk", "config.yaml"), "w") as f:
                        f.write("platform:\n  accessToken: %s\n" % in_file)
                d = self.daemon(token=token, env=env, home=home)
                tags = self.upload_small(d, "auth%d.bin" % i)
                calls = self.platform_calls()
                self.assertEqual(set(calls), {"GenerateSecurityToken", "GetWarehouse"})
                for method, (auth, _, _) in calls.items():
                    self.assertEqual(auth, "Bearer " + want, method)
                self.assertEqual(tags["x-wuk-organization-id"], org)
                self.assertEqual(tags["x-wuk-user-id"], user)
                self.assertEqual(calls["GenerateSecurityToken"][1], GST_BODY)
                d.close()

    def test_credentials_request_on_the_wire(self):
        d = self.daemon()
        self.platform.clear_requests()
        self.gw.bucket("e2eauth")
        self.upload_small(d, "wire.bin")
        calls = self.platform_calls()
        _, body, r = calls["GenerateSecurityToken"]
        self.assertEqual(bytes.fromhex(body), bytes.fromhex(GST_BODY))
        self.assertEqual(len(bytes.fromhex(body)), 11)
        self.assertEqual(r["method"], "POST")
        self.assertEqual(r["url"],
                         "/veltora.datastorage.v1alpha1.services.SecurityTokenService/"
                         "GenerateSecurityToken")
        h = dict(s.headers_of(r))
        self.assertEqual(h.get("content-type"), "application/grpc-web+proto")
        self.assertNotIn("grpc-timeout", h)
        self.assertNotIn("te", h)
        _, wbody, wr = calls["GetWarehouse"]
        self.assertEqual(wr["url"],
                         "/veltora.dataplatform.v1alpha1.services.WarehouseService/GetWarehouse")
        # One frame holding GetWarehouseRequest{name: "warehouses/wh1"}.
        msg = s._pb_string(1, "warehouses/wh1")
        self.assertEqual(bytes.fromhex(wbody), b"\x00" + struct.pack(">I", len(msg)) + msg)


class SecretTest(E2EBase):
    """With debug logging through a complete multipart upload, no secret
    reaches the log file or the daemon's output; the signatures and the
    session token are read off the wire by a recording TLS forwarder."""

    def test_no_secret_in_log_or_output(self):
        self.gw.bucket("e2esecret")
        gw_dir = os.path.dirname(os.path.dirname(self.gw.ca_file))
        with RecordingProxy(gw_dir, self.gw.endpoint, self.gw.ca_file) as proxy:
            answers = s.ok_platform_config(self.gw)
            answers["warehouse"]["storage"]["endpoint"] = proxy.endpoint
            self.platform.set_config(answers)
            token = s.make_token()
            d = self.daemon(debug=True, token=token)
            c = s.Client(d.address)
            path, sha = self.file("secret.bin", 40 * MiB + 3, seed=6)
            self.assertEqual(c.upload(path, sha, "storage://e2esecret/s.bin", "s.bin"), (0, ""))
            c.wait_state(path, "ACTIVE", daemon=d)
            self.assertObjectIs("e2esecret", "s.bin", path)
            d.terminate()
            d.wait(timeout=20)
            wire = proxy.sent().decode("latin1")
        signatures = set(re.findall(r"Signature=([0-9a-f]{64})", wire))
        # Initiation, 3 parts and completion, each signed.
        self.assertGreaterEqual(len(signatures), 5)
        self.assertIn(s.SESSION_TOKEN, wire)
        secrets = {"access token": token, "token signature": token.rsplit(".", 1)[1],
                   "access key secret": self.gw.secret_key, "session token": s.SESSION_TOKEN}
        secrets.update({"signature %s" % sig[:8]: sig for sig in signatures})
        outputs = {"log file": d.log_text(), "stdout": d.stdout(), "stderr": d.stderr()}
        self.assertIn("---------START-HTTP---------", outputs["log file"])
        for where, text in outputs.items():
            for what, value in secrets.items():
                self.assertNotIn(value, text, "%s in %s" % (what, where))


class ConcurrencyTest(E2EBase):
    """Eight uploads at once; progress queries keep being answered meanwhile."""

    def test_eight_uploads_at_once(self):
        self.gw.bucket("e2econc")
        d = self.daemon()
        c = s.Client(d.address)
        sizes = [512 * 1024, 5 * MiB, 16 * MiB, 16 * MiB + 1, 24 * MiB, 40 * MiB, 48 * MiB + 7,
                 64 * MiB]
        files = [self.file("c%d.bin" % i, n, seed=100 + i) for i, n in enumerate(sizes)]
        probe, _ = self.file("probe.bin", 10, seed=99)
        results = [None] * len(files)

        def upload(i):
            path, sha = files[i]
            results[i] = c.upload(path, sha, "storage://e2econc/c%d.bin" % i, "c%d.bin" % i)

        threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(files))]
        for t in threads:
            t.start()
        answers = []
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            # A bounded wait: a call that is not answered within 10 s fails.
            p = c.progress(probe, deadline_ms=10000)
            answers.append(p)
            self.assertEqual((p["code"], p["state"]), (0, "UPLOAD_STATE_UNSPECIFIED"), p)
            states = [c.progress(f)["state"] for f, _ in files]
            if all(st == "ACTIVE" for st in states) and not any(t.is_alive() for t in threads):
                break
            self.assertNotIn("FAILED", states, d.log_text()[-3000:])
            time.sleep(0.05)
        for t in threads:
            t.join()
        self.assertEqual(results, [(0, "")] * len(files))
        self.assertEqual(states, ["ACTIVE"] * len(files))
        self.assertGreater(len(answers), 1)
        for i, (path, _) in enumerate(files):
            self.assertObjectIs("e2econc", "c%d.bin" % i, path)
            self.assertEqual(c.progress(path)["percentage"], 100)


class DescriptorLimitTest(E2EBase):
    """Under a limit of 64 descriptors, a flood of connections takes no
    descriptor that an upload needs: the connection cap keeps a reserve."""

    def test_uploads_succeed_during_a_connection_flood(self):
        self.gw.bucket("e2efds")
        d = self.daemon(prefix=["prlimit", "--nofile=64:64"])
        c = s.Client(d.address)
        small, small_sha = self.file("fds-small.bin", 3 * MiB, seed=31)
        big, big_sha = self.file("fds-big.bin", 40 * MiB, seed=32)  # multipart, 3 parts
        flood = []
        try:
            # Idle connections, HTTP/1.1 and HTTP/2 without a stream, more
            # than the limit; those the daemon closes for room are opened again.
            for i in range(200):
                conn = socket.create_connection(("127.0.0.1", d.port), timeout=5)
                if i % 2:
                    conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0")
                flood.append(conn)
            for path, sha, key in ((small, small_sha, "fds/small.bin"),
                                   (big, big_sha, "fds/big.bin")):
                with self.subTest(key=key):
                    self.assertEqual(c.upload(path, sha, "storage://e2efds/" + key,
                                              os.path.basename(key)), (0, ""))
                    c.wait_state(path, "ACTIVE", daemon=d)
                    self.assertObjectIs("e2efds", key, path)
                for i in range(len(flood)):  # the flood goes on
                    flood[i].close()
                    flood[i] = socket.create_connection(("127.0.0.1", d.port), timeout=5)
        finally:
            for conn in flood:
                conn.close()
        log = d.log_text()
        self.assertNotIn("too many open files", log)
        self.assertNotIn("Upload file failed", log)


class BadPlatformTest(E2EBase):
    """A broken platform answer fails the upload with its error, and the
    daemon serves the next call."""

    GST = UPLOAD_FAILED + "get security token failed: call GenerateSecurityToken failed: "

    def test_bad_answers(self):
        self.gw.bucket("e2ebad")
        d = self.daemon()
        c = s.Client(d.address)
        ok = s.ok_platform_config(self.gw)
        rows = [
            ("garbage", "garbage", None, "internal: gRPC protocol error: invalid frame flags 60"),
            ("HTTP 401", "http401", None, "unauthenticated: HTTP status 401 Unauthorized"),
            ("status 7, percent-encoded message", "denied", "no: 100% refusé, token/scope",
             "permission_denied: no: 100% refusé, token/scope"),
            ("second data frame", "two-messages", None,
             "unknown: unary stream has multiple messages"),
            ("no status", "no-status", None,
             "internal: gRPC protocol error: no Grpc-Status trailer"),
        ]
        for i, (what, mode, message, want) in enumerate(rows):
            with self.subTest(what):
                path, sha = self.file("bad%d.bin" % i, 2048, seed=10 + i)
                answers = dict(ok, modes={"GenerateSecurityToken": mode})
                if message is not None:
                    answers["message"] = message
                self.platform.set_config(answers)
                got = c.upload(path, sha, "storage://e2ebad/k%d" % i)
                self.assertEqual(got, (2, self.GST + want))
                self.assertLogged(d, "error", self.GST + want)
                self.platform.set_config(ok)
                self.assertEqual(c.upload(path, sha, "storage://e2ebad/k%d" % i), (0, ""))
                c.wait_state(path, "ACTIVE", daemon=d)
                self.assertObjectIs("e2ebad", "k%d" % i, path)

    def test_platform_that_never_answers(self):
        # The daemon's platform calls give up after 60 s.
        self.gw.bucket("e2ebad")
        d = self.daemon()
        c = s.Client(d.address)
        path, sha = self.file("hang.bin", 2048, seed=8)
        self.platform.set_config(dict(s.ok_platform_config(self.gw),
                                      modes={"GenerateSecurityToken": "hang"}))
        result = {}
        t = threading.Thread(target=lambda: result.update(
            up=c.upload(path, sha, "storage://e2ebad/hang")))
        t.start()
        # Other calls are served while that one waits.
        time.sleep(1)
        self.assertTrue(t.is_alive())
        self.assertEqual(c.progress(path, deadline_ms=10000)["code"], 0)
        t.join(timeout=120)
        self.assertFalse(t.is_alive())
        code, message = result["up"]
        self.assertEqual(code, 2)
        self.assertTrue(message.startswith(self.GST + "deadline_exceeded"), message)
        self.platform.set_config(s.ok_platform_config(self.gw))
        self.assertEqual(c.upload(path, sha, "storage://e2ebad/hang"), (0, ""))
        c.wait_state(path, "ACTIVE", daemon=d)


if __name__ == "__main__":
    unittest.main()
