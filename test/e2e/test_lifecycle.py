"""The daemon's uploads across its own life: an orderly stop in the middle of
uploads and the next start that continues them by itself, and a store that
cannot be used (damaged, held by another daemon, on a read-only file system)
while uploads still reach an outcome. The built wukd (private home) against
the fake platform and the Ceph RADOS Gateway, driven by the grpc++ client;
objects and open uploads are read back with boto3.

Run through CTest (test/e2e/CMakeLists.txt sets the environment), or by hand
as test_e2e.py says.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import e2e_support as s
from test_e2e import E2EBase, multipart_requests
from wukd_harness import repo_root

MiB = 1024 * 1024


class CutProxy:
    """test/engine/cut_proxy.py in front of the gateway: cuts every connection
    once `cut_after` bytes went upstream, then lets through only small
    requests (so part uploads fail for good while an abort still reaches the
    gateway)."""

    def __init__(self, gw, cut_after, small_after_cut=64 * 1024):
        host, port = gw.endpoint.rsplit(":", 1)
        self.proc = subprocess.Popen(
            ["python3", os.path.join(repo_root(), "test", "engine", "cut_proxy.py"), host, port,
             str(cut_after), "--small-after-cut", str(small_after_cut)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.endpoint = "127.0.0.1:" + self.proc.stdout.readline().split()[1]

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def via(gw, endpoint):
    answers = s.ok_platform_config(gw)
    answers["warehouse"]["storage"]["endpoint"] = endpoint
    return answers


class StopTest(E2EBase):
    """SIGTERM while one multipart upload transfers and another upload waits
    its turn: the daemon ends with status 0, and the next start continues
    both without a client asking again."""

    def test_stop_ends_an_upload_call_waiting_on_the_platform(self):
        # The platform never answers the credentials call: the stop ends that
        # call instead of waiting out its 60 s limit.
        self.gw.bucket("e2estop")
        path, sha = self.file("stop-hang.bin", 2048, seed=42)
        self.platform.set_config(dict(s.ok_platform_config(self.gw),
                                      modes={"GenerateSecurityToken": "hang"}))
        self.addCleanup(self.platform.set_config, s.ok_platform_config(self.gw))
        d = self.daemon()
        c = s.Client(d.address)
        before = len(self.platform.requests())
        result = {}
        t = threading.Thread(target=lambda: result.update(
            up=c.upload(path, sha, "storage://e2estop/hang.bin")))
        t.start()
        deadline = time.monotonic() + 30
        while len(self.platform.requests()) == before:
            self.assertLess(time.monotonic(), deadline, "the platform was never called")
            time.sleep(0.05)
        d.terminate()
        self.assertEqual(d.wait(timeout=20), 0, d.stderr())
        t.join(timeout=30)
        self.assertFalse(t.is_alive())
        failed = [m for m in s.log_messages(d.log_text()) if m.startswith("Upload file failed: ")]
        self.assertEqual(len(failed), 1, failed)
        self.assertTrue(failed[0].endswith("canceled: context canceled"), failed)

    def test_stop_cancels_uploads_and_the_next_start_continues_them(self):
        bucket = self.gw.bucket("e2estop")
        big, big_sha = self.file("stop-big.bin", 272 * MiB + 9, seed=40)  # 18 parts
        small, small_sha = self.file("stop-small.bin", 5 * MiB, seed=41)
        two_parts = 2 * s.PART * 100.0 / (272 * MiB + 9)

        first = self.daemon(debug=True, env={"WUKD_MAX_UPLOADS": "1"})
        first.keep_home = True
        self.addCleanup(shutil.rmtree, first.home, True)
        c = s.Client(first.address)
        self.assertEqual(c.upload(big, big_sha, "storage://e2estop/big.bin", "big.bin"), (0, ""))
        # Beyond the cap: it waits its turn in TRANSMITTING at 0%.
        self.assertEqual(c.upload(small, small_sha, "storage://e2estop/small.bin", "small.bin"),
                         (0, ""))
        deadline = time.monotonic() + 120
        while True:
            p = c.progress(big)
            self.assertEqual(p["state"], "TRANSMITTING", p)
            if p["percentage"] >= two_parts:
                break
            self.assertLess(time.monotonic(), deadline, "no two parts recorded: %r" % p)
            time.sleep(0.02)
        waiting = c.progress(small)
        self.assertEqual((waiting["state"], waiting["percentage"]), ("TRANSMITTING", 0))

        first.terminate()
        self.assertEqual(first.wait(timeout=15), 0, first.stderr())
        log1 = first.log_text()
        msgs = s.log_messages(log1)
        for path in (big, small):
            self.assertIn("Upload file interrupted: " + path, msgs)
        self.assertFalse([m for m in msgs if m.startswith("Upload file failed")], msgs)
        order = [m for m in msgs if m in ("gRPC server is shutting down", "Stopping uploads",
                                          "Uploads stopped")]
        self.assertEqual(order, ["gRPC server is shutting down", "Stopping uploads",
                                 "Uploads stopped"])
        recorded = [re.findall(r"\d+", m) for m in msgs if m.startswith("Already uploaded parts: ")]
        _, parts1, _ = multipart_requests(s.trace_requests(log1), "/e2estop/big.bin")
        upload_id = parts1[0][1]

        # The next start: nobody calls UploadFile.
        second = self.daemon(debug=True, home=first.home)
        c = s.Client(second.address)
        c.wait_state(big, "ACTIVE", daemon=second)
        c.wait_state(small, "ACTIVE", daemon=second)
        self.assertObjectIs(bucket, "big.bin", big)
        self.assertObjectIs(bucket, "small.bin", small)
        self.assertEqual(self.gw.tags(bucket, "small.bin")["X-WUK-FILENAME"], "small.bin")

        log2 = second.log_text()[len(log1):]
        msgs2 = s.log_messages(log2)
        for path in (big, small):
            self.assertIn("Resume upload file: " + path, msgs2)
        skipped = {int(m.split()[1]) for m in msgs2
                   if re.fullmatch(r"Part: \d+ already uploaded", m)}
        self.assertIn(sorted(skipped), [sorted(map(int, r)) for r in recorded[-2:]])
        init, parts2, complete = multipart_requests(s.trace_requests(log2), "/e2estop/big.bin")
        self.assertEqual(init, [], "a new multipart upload was initiated")
        self.assertFalse({p for p, _ in parts2} & skipped, "a recorded part was sent again")
        self.assertEqual({u for _, u in parts2}, {upload_id})
        self.assertEqual([u for u, _ in complete], [upload_id])
        self.assertEqual(self.gw.open_uploads(bucket), [])

        # Nothing is left to resume: a third start does not upload again.
        second.terminate()
        self.assertEqual(second.wait(timeout=15), 0)
        third = self.daemon(debug=True, home=first.home)
        time.sleep(1)
        self.assertNotIn("Resume upload file", third.log_text()[len(second.log_text()):])
        self.assertEqual(s.Client(third.address).progress(big)["state"], "ACTIVE")


class StoreFallbackTest(E2EBase):
    """A store that cannot be opened, or needs repair, still gives every
    upload an outcome that a poll sees."""

    def small_upload_reaches(self, d, name, state="ACTIVE"):
        c = s.Client(d.address)
        path, sha = self.file(name, 700 * 1024, seed=len(name))
        self.assertEqual(c.upload(path, sha, "storage://e2estore/" + name, name), (0, ""))
        c.wait_state(path, state, daemon=d)
        self.assertObjectIs("e2estore", name, path)
        return path

    def failing_multipart_is_aborted(self, d, name):
        """A multipart upload whose parts are cut ends FAILED, and with no
        store to record it, nothing stays open at the gateway."""
        proxy = CutProxy(self.gw, 20 * MiB)
        self.addCleanup(proxy.stop)
        self.platform.set_config(via(self.gw, proxy.endpoint))
        try:
            c = s.Client(d.address)
            path, sha = self.file(name, 40 * MiB + 1, seed=len(name))
            self.assertEqual(c.upload(path, sha, "storage://e2estore/" + name, name), (0, ""))
            done = c.wait_state(path, "FAILED", daemon=d)
            self.assertEqual(done["state"], "FAILED")
            self.assertIn("Multipart upload: ", d.log_text())
            self.assertEqual(self.gw.open_uploads("e2estore"), [])
        finally:
            self.platform.set_config(s.ok_platform_config(self.gw))

    def test_store_held_by_another_daemon(self):
        self.gw.bucket("e2estore")
        holder = self.daemon()
        holder.keep_home = True
        self.addCleanup(shutil.rmtree, holder.home, True)
        d = self.daemon(debug=True, home=holder.home)
        self.assertRegex(d.log_text(), r"Open level db: \S+ failed: .*lock")
        # The daemon's health shows in the upload list, not only in the log.
        r = s.Client(d.address)._run("list")
        self.assertRegex(r["response"]["store_warning"],
                         r"^The upload store \S+ could not be opened \(.*lock.*\): upload states "
                         r"are kept in memory only and are lost at a restart$")
        self.assertEqual(s.Client(holder.address)._run("list")["response"]["store_warning"], "")
        self.small_upload_reaches(d, "held.bin")
        self.failing_multipart_is_aborted(d, "held-multi.bin")

    def test_store_on_a_read_only_file_system(self):
        self.gw.bucket("e2estore")
        d0 = self.daemon()  # makes the store, then goes
        d0.keep_home = True
        self.addCleanup(shutil.rmtree, d0.home, True)
        d0.terminate()
        self.assertEqual(d0.wait(timeout=15), 0)
        d = self.daemon(debug=True, home=d0.home, readonly=[".wuk/db"])
        self.assertRegex(d.log_text(), r"Open level db: \S+ failed: ")
        self.small_upload_reaches(d, "ro.bin")
        self.failing_multipart_is_aborted(d, "ro-multi.bin")

    def test_damaged_store_is_repaired(self):
        self.gw.bucket("e2estore")
        first = self.daemon()
        first.keep_home = True
        self.addCleanup(shutil.rmtree, first.home, True)
        before = self.small_upload_reaches(first, "before.bin")
        first.terminate()
        self.assertEqual(first.wait(timeout=15), 0)
        log1 = first.log_text()
        with open(os.path.join(first.store_path(), "CURRENT"), "wb") as f:
            f.write(b"\x00garbage")

        d = self.daemon(home=first.home)
        entries = s.log_entries(d.log_text()[len(log1):])
        store = first.user_home + "/.wuk/db/uploader.db"
        self.assertTrue(any(lv == "warning" and m.startswith("Level db: %s is damaged: " % store)
                            for lv, m in entries), entries)
        self.assertIn(("info", "Repair level db: %s done" % store), entries)
        self.assertTrue(any(m.startswith("Repair level db: %s: " % store) for _, m in entries))
        self.assertFalse([m for lv, m in entries if m.startswith("Open level db")])
        # The records came through the repair, and the store works again.
        c = s.Client(d.address)
        self.assertEqual(c.progress(before)["state"], "ACTIVE")
        after = self.small_upload_reaches(d, "after.bin")
        d.terminate()
        self.assertEqual(d.wait(timeout=15), 0)
        again = self.daemon(home=first.home)
        self.assertEqual(s.Client(again.address).progress(after)["state"], "ACTIVE")

    def store_with_tables(self, names):
        """A home whose store holds the uploads of `names` in table files
        (a restart moves LevelDB's log into a table); the daemons have gone."""
        self.gw.bucket("e2estore")
        first = self.daemon()
        first.keep_home = True
        self.addCleanup(shutil.rmtree, first.home, True)
        paths = [self.small_upload_reaches(first, n) for n in names]
        first.terminate()
        self.assertEqual(first.wait(timeout=15), 0)
        second = self.daemon(home=first.home)
        second.terminate()
        self.assertEqual(second.wait(timeout=15), 0)
        store = first.store_path()
        self.assertTrue([f for f in os.listdir(store) if f.endswith(".ldb")], os.listdir(store))
        return first, store, paths

    @staticmethod
    def logged_store(d):
        """The store's path as the daemon sees and logs it."""
        return d.user_home + "/.wuk/db/uploader.db"

    def listed(self, d):
        r = s.Client(d.address)._run("list")
        self.assertEqual(r["code"], 0, r)
        return r["response"]

    def test_store_and_log_are_private_in_an_open_home(self):
        """What an older version left open to other accounts: the files are
        narrowed, the directories keep their mode and are noted in the log."""
        self.gw.bucket("e2estore")
        first = self.daemon()
        first.keep_home = True
        self.addCleanup(shutil.rmtree, first.home, True)
        path = self.small_upload_reaches(first, "private.bin")
        first.terminate()
        self.assertEqual(first.wait(timeout=15), 0)
        wuk = os.path.join(first.home, ".wuk")
        for d in (wuk, os.path.join(wuk, "db"), first.store_path(), os.path.join(wuk, "logs")):
            os.chmod(d, 0o755)
        for root in (first.store_path(), os.path.join(wuk, "logs")):
            for f in os.listdir(root):
                os.chmod(os.path.join(root, f), 0o644)
        old = os.umask(0)
        try:
            d = self.daemon(home=first.home)
        finally:
            os.umask(old)
        self.assertEqual(s.Client(d.address).progress(path)["state"], "ACTIVE")
        self.small_upload_reaches(d, "private-after.bin")
        for root in (first.store_path(), os.path.join(wuk, "logs")):
            self.assertEqual(os.stat(root).st_mode & 0o777, 0o755, root)
            for f in os.listdir(root):
                full = os.path.join(root, f)
                if os.path.isfile(full):
                    self.assertEqual(os.stat(full).st_mode & 0o777, 0o600, full)
        home = d.user_home
        for msg in ("Store directory: %s/.wuk/db/uploader.db is open to other accounts (mode 0755)",
                    "Store directory: %s/.wuk/db is open to other accounts (mode 0755)",
                    "Store directory: %s/.wuk is open to other accounts (mode 0755)",
                    "Log directory: %s/.wuk/logs is open to other accounts (mode 0755)",
                    "Log directory: %s/.wuk is open to other accounts (mode 0755)"):
            entries = s.log_entries(d.log_text())
            self.assertEqual(entries.count(("warning", msg % home)), 1, msg)

    def test_store_without_current_is_repaired_not_replaced(self):
        first, store, paths = self.store_with_tables(["cur%d.bin" % i for i in range(3)])
        os.remove(os.path.join(store, "CURRENT"))
        d = self.daemon(home=first.home)
        listed = self.listed(d)
        self.assertEqual(sorted(u["path"] for u in listed["uploads"]), sorted(paths))
        self.assertEqual(listed["store_warning"], "")
        store = self.logged_store(d)
        self.assertLogged(d, "warning",
                          "Level db: %s has tables but no CURRENT file, repairing it" % store)
        self.assertLogged(d, "info", "Repair level db: %s done" % store)

    def test_half_truncated_tables_are_repaired_at_the_first_read(self):
        first, store, paths = self.store_with_tables(["half%d.bin" % i for i in range(3)])
        for f in os.listdir(store):
            if f.endswith(".ldb"):
                full = os.path.join(store, f)
                os.truncate(full, os.path.getsize(full) // 2)
        d = self.daemon(home=first.home)
        store = self.logged_store(d)
        self.assertTrue(any(lv == "warning" and m.startswith("Read level db: %s failed: " % store)
                            for lv, m in s.log_entries(d.log_text())), d.log_text()[-3000:])
        self.assertLogged(d, "info", "Repair level db: %s done" % store)
        self.assertEqual(self.listed(d)["store_warning"], "")
        # What the damaged tables held is gone, but the store records again:
        # a new upload is listed, also after a restart.
        after = self.small_upload_reaches(d, "half-after.bin")
        self.assertIn(after, [u["path"] for u in self.listed(d)["uploads"]])
        d.terminate()
        self.assertEqual(d.wait(timeout=15), 0)
        again = self.daemon(home=first.home)
        self.assertIn(after, [u["path"] for u in self.listed(again)["uploads"]])


class FullDiskTest(E2EBase):
    """The daemon's home on a small tmpfs that fills up while it runs: the
    uploads still reach the gateway, and what could not be recorded is said
    in the upload list and on standard output."""

    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="wukd-store-fulldisk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", self.home],
                       check=True)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.home], check=False)

    def fill(self):
        filler = os.path.join(self.home, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        return filler

    def test_bookkeeping_that_fails_is_said_and_the_log_file_failure_shows_on_stdout(self):
        self.gw.bucket("e2efull")
        d = self.daemon(home=self.home)
        d.keep_home = True  # a mount point: the test removes it
        c = s.Client(d.address)
        filler = self.fill()
        # The files' last pages still take a few writes: upload until the
        # store refuses one (the run saw it within 30 uploads).
        warned = None
        for i in range(40):
            name = "full%d.bin" % i
            path, sha = self.file(name, 64 * 1024, seed=i + 7)
            self.assertEqual(c.upload(path, sha, "storage://e2efull/" + name, name), (0, ""))
            c.wait_state(path, "ACTIVE", daemon=d)
            self.assertObjectIs("e2efull", name, path)
            uploads = {u["path"]: u for u in c._run("list")["response"]["uploads"]}
            self.assertEqual(uploads[path]["upload_state"], "ACTIVE")
            if uploads[path]["warning"]:
                warned = uploads[path]
                break
        self.assertIsNotNone(warned, "no bookkeeping write failed on a full disk")
        self.assertRegex(warned["warning"],
                         r"^Upload records not stored: .*No space left on device.*; the "
                         r"upload is not listed after a restart, and one cut off starts over$")
        self.assertIn("Put upload state: ", d.stdout())
        # The log file is on the full disk too: its failure shows once on
        # standard output, which still takes every line.
        out = d.stdout()
        self.assertEqual(out.count('msg="Failed to write to log, '), 1, out[-3000:])
        self.assertIn("No space left on device", out)
        names = [os.path.basename(warned["path"])]

        # With room again, the next upload is recorded as before, and the
        # warning goes with its new start.
        # (A store closed by a failed write is opened again at a write a
        # couple of seconds later.)
        os.remove(filler)
        path, sha = self.file(names[0], 64 * 1024, seed=99)
        for _ in range(20):
            self.assertEqual(c.upload(path, sha, "storage://e2efull/" + names[0], names[0]),
                             (0, ""))
            c.wait_state(path, "ACTIVE", daemon=d)
            listed = c._run("list")["response"]
            if not {u["path"]: u for u in listed["uploads"]}[path]["warning"]:
                break
            time.sleep(0.5)
        self.assertEqual({u["path"]: u for u in listed["uploads"]}[path]["warning"], "")
        self.assertEqual(listed["store_warning"], "")
        d.terminate()
        self.assertEqual(d.wait(timeout=15), 0)
        again = self.daemon(home=self.home)
        again.keep_home = True
        listed = [u["path"] for u in s.Client(again.address)._run("list")["response"]["uploads"]]
        self.assertIn(path, listed)


if __name__ == "__main__":
    unittest.main()
