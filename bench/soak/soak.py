#!/usr/bin/env python3
"""Fault soak: rounds of a large upload through the daemon into the test
gateway, each with one fault injected at a random moment, each checked for a
clean end.

    bench/soak/soak.py [--rounds 50] [--seed N] [--size BYTES]
                       [--faults kill,term,cut,stall,slowdown]
                       [--moments hashing,mid-part,completion] [--only R,...]
                       [--build build/default] [--out DIR]

A round uploads a fresh file (200 MiB by default, 13 parts) through a wukd
with a private home (test/harness); the fake platform hands out the endpoint
of a fault proxy (fault_proxy.py, a TLS-terminating HTTP/1.1 proxy) in front
of the gateway. At the round's moment the soak does one of:

    kill      SIGKILL the daemon            term      SIGTERM the daemon
    cut       cut every proxy connection    stall     the proxy stops moving bytes
    slowdown  every request is answered 503 SlowDown for 5 to 30 s

The moment is one of: while hashing (UploadFile has not returned: the soak
follows the daemon's read position in the file through /proc and fires at a
random fraction of it), mid-part (at a random byte of a random part's body,
as the proxy forwards it), or around completion (as CompleteMultipartUpload
reaches the proxy, before the store sees it, or after the store answered and
before the daemon gets the answer; a signal there holds that request at the
proxy until the daemon is gone). A cut while hashing finds no connection to
cut, as the daemon reaches the store only after UploadFile has returned; it
still checks that the upload goes through. A killed or terminated daemon is
started again on the same home; a stall lasts until the daemon reports FAILED (or
--stall-fail-within plus 20 s, then the soak ends it and cuts the stalled
connections). After the fault the soak waits for ACTIVE, uploading the file
again when the daemon was restarted and did not resume the upload by itself
(no request for the object within --resume-wait seconds), or after FAILED
once the fault is over, at most --attempts times.

A round passes when all of these hold:
  - the upload reached ACTIVE within --round-timeout;
  - the object's SHA-256 (read back with boto3, straight from the gateway)
    equals the file's;
  - no multipart upload is open in the bucket (for the key or any other);
  - the bytes resent (body bytes of UploadPart requests for a part number the
    store had already taken, in any upload of the round) are no more than the
    bytes of the parts in flight at the fault: requests the proxy held then,
    and for a signal also those it answered less than --record-grace seconds
    before (the daemon may have had the answer but not yet recorded it); once
    CompleteMultipartUpload has come, no part sent before it is in flight;
  - a stall made the upload FAILED within --stall-fail-within seconds;
  - SIGTERM ended the daemon within --term-wait seconds, with status 0.
Every failed check is printed under its round with what was seen; nothing
is retried beyond the uploads again described above.

Each round's choices come from the seed (--seed, else $WUKD_SOAK_SEED, else
the clock) and the round number alone, so `--seed S --only R` replays round R
of a run. Per round one line; at the end
a summary (rounds passed, bytes resent, time taken) and the command that
reproduces the run. For a failed round the proxy's request table, the
events and the daemon's log go to --out (default: a new /tmp directory).
Exit status 0 when every round passed.

Uses the gateway named by S3GW_ENV (its env file) when set, else starts one
for the run (S3GW_MEMSTORE_BYTES default 3 GiB); objects are deleted and the
gateway's garbage collected after each round. Needs root (the private-home
harness), the built wukd and e2e_file_client, and the fake platform's Node
packages (installed here when missing).
"""

import argparse
import hashlib
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no caches in the source tree from runs by hand
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(SRC, "test", "harness"), os.path.join(SRC, "test", "e2e"),
                os.path.dirname(os.path.abspath(__file__))]

from fault_proxy import HOLD, FaultProxy, Trigger  # noqa: E402

FAULTS = ("kill", "term", "cut", "stall", "slowdown")
MOMENTS = ("hashing", "mid-part", "completion")
MiB = 1 << 20
PART = 16 * MiB
BUCKET = "wukdsoak"  # \w only: the storage URI takes no hyphen
UPLOAD_FAILED = "Upload file failed: "


def mib(n):
    return "%.1f MiB" % (n / MiB)


def part_length(size, number):
    count = math.ceil(size / PART)
    return size - (count - 1) * PART if number == count else PART


def plan_round(seed, number, faults, moments, size, slowdown_range):
    """The fault, moment and file of round `number`, from the seed alone."""
    rng = random.Random("wukd-soak/%d/%d" % (seed, number))
    plan = {"round": number, "fault": rng.choice(faults), "moment": rng.choice(moments),
            "file_seed": rng.randrange(1 << 30)}
    if plan["moment"] == "hashing":
        plan["hashed"] = round(rng.uniform(0.1, 0.9), 3)
    elif plan["moment"] == "mid-part":
        plan["part"] = rng.randint(1, math.ceil(size / PART))
        n = part_length(size, plan["part"])
        plan["offset"] = rng.randint(max(1, n // 20), max(1, n - n // 20 - 1))
    else:
        # A 503 replaces the store's answer: only before the store saw it.
        plan["when"] = "before" if plan["fault"] == "slowdown" else rng.choice(["before", "after"])
    if plan["fault"] == "slowdown":
        plan["seconds"] = round(rng.uniform(*slowdown_range), 1)
    return plan


def describe(plan, size):
    where = plan["moment"]
    if where == "hashing":
        where += " (%d%% hashed)" % round(plan["hashed"] * 100)
    elif where == "mid-part":
        where += " (part %d at %d%%)" % (
            plan["part"], round(100 * plan["offset"] / part_length(size, plan["part"])))
    else:
        where += " (%s the store)" % plan["when"]
    fault = plan["fault"]
    if fault == "slowdown":
        fault += " %.0fs" % plan["seconds"]
    return "%s @ %s" % (fault, where)


class Env:
    """What every round shares: gateway, proxy, platform, work directory."""

    def __init__(self, args):
        import e2e_support
        self.s = e2e_support
        self.args = args
        self.gw = e2e_support.Gateway()
        self.gw_values = e2e_support.env_file_values(os.environ["S3GW_ENV"])
        self.gw_dir = self.gw_values["S3GW_DIR"]
        self.bucket = self.gw.bucket(BUCKET)
        self.proxy = FaultProxy(self.gw_dir, self.gw.endpoint, self.gw.ca_file)
        config = e2e_support.ok_platform_config(self.gw)
        config["warehouse"]["storage"]["endpoint"] = self.proxy.endpoint
        self.platform = e2e_support.FakePlatform(config)
        self.work = tempfile.mkdtemp(prefix="wukd-soak-")
        self._gc_warned = False

    def open_uploads(self):
        return self.gw.open_uploads(self.bucket)

    def clear_bucket(self):
        """Aborts every open upload and deletes every object; returns what
        was open."""
        left = self.open_uploads()
        for u in left:
            try:
                self.gw.s3.abort_multipart_upload(Bucket=self.bucket, Key=u["Key"],
                                                  UploadId=u["UploadId"])
            except Exception as e:  # noqa: BLE001 - reported, the next round checks again
                print("  note: abort of %s failed: %s" % (u["UploadId"], e), flush=True)
        for o in self.gw.s3.list_objects_v2(Bucket=self.bucket).get("Contents", []):
            self.gw.s3.delete_object(Bucket=self.bucket, Key=o["Key"])
        self.collect_garbage()
        return left

    def collect_garbage(self):
        # The memory store keeps deleted data until the gateway's collector runs.
        r = subprocess.run(["radosgw-admin", "-c", os.path.join(self.gw_dir, "ceph.conf"), "gc",
                            "process", "--include-all"], capture_output=True, timeout=300)
        if r.returncode != 0 and not self._gc_warned:
            self._gc_warned = True
            print("note: radosgw-admin gc failed: %s" % r.stderr.decode(errors="replace")[-300:],
                  flush=True)

    def close(self):
        self.proxy.close()
        self.platform.stop()
        shutil.rmtree(self.platform.state, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)


class HashWatch(threading.Thread):
    """Follows the daemon's read position in the file through /proc and calls
    fire() once `at` bytes have been read, unless stop is set first."""

    def __init__(self, pid, path, at, fire, stop):
        super().__init__(daemon=True)
        self.pid, self.path, self.at, self.fire, self.stop = pid, path, at, fire, stop
        self.seen = 0

    def _position(self, fd):
        with open("/proc/%d/fdinfo/%s" % (self.pid, fd)) as f:
            return int(re.search(r"^pos:\s*(\d+)", f.read(), re.M).group(1))

    def run(self):
        fd = None
        while not self.stop.is_set():
            try:
                if fd is None:
                    for name in os.listdir("/proc/%d/fd" % self.pid):
                        try:
                            if os.readlink("/proc/%d/fd/%s" % (self.pid, name)) == self.path:
                                fd = name
                                break
                        except OSError:
                            pass
                if fd is not None:
                    self.seen = self._position(fd)
                    if self.seen >= self.at:
                        self.fire()
                        return
            except (OSError, AttributeError, ValueError):
                fd = None
                if not os.path.exists("/proc/%d" % self.pid):
                    return
            time.sleep(0.0003)


class Round:
    def __init__(self, env, plan):
        self.env, self.plan, self.args = env, plan, env.args
        self.s = env.s
        self.proxy = env.proxy
        self.size = self.args.size
        self.failures = []
        self.notes = []
        self.events = []
        self.t0 = time.monotonic()
        self.fired = threading.Event()
        self.fault_at = None
        self.signalled = None  # the daemon running when the fault fired
        self.daemon = None
        self.home = None
        self.log_mark = 0  # length of the daemon log at the last UploadFile call
        self.restarts = 0
        self.resumed = False
        self.uploads = 0
        self.resent_bytes = self.bound = 0
        self.flight = []
        self.active = False  # the daemon reported ACTIVE
        self.passed = False
        self.seconds = 0.0

    # -- bookkeeping ----------------------------------------------------------
    def event(self, text):
        self.events.append((round(time.monotonic() - self.t0, 3), text))

    def fail(self, text):
        self.failures.append(text)
        self.event("FAIL " + text)

    def log_text(self):
        return self.daemon.log_text() if self.daemon else ""

    def upload_failures_since(self, offset):
        return [m[len(UPLOAD_FAILED):] for lv, m in self.s.log_entries(self.log_text()[offset:])
                if lv == "error" and m.startswith(UPLOAD_FAILED)]

    # -- the daemon -------------------------------------------------------------
    def start_daemon(self):
        d = self.s.start_daemon(self.env.platform.url, self.env.gw, debug=True, home=self.home)
        d.keep_home = True
        self.home = d.home
        self.daemon = d
        self.client = self.s.Client(d.address)
        self.event("daemon started (pid %d)" % d.pid)

    def state(self):
        try:
            p = self.client.progress(self.path, deadline_ms=5000)
        except Exception as e:  # noqa: BLE001 - the daemon may be gone
            return None, str(e)
        if p["code"] != 0:
            return None, p["message"]
        return p["state"], p["percentage"]

    def upload(self):
        """One UploadFile call; returns (code, message)."""
        self.uploads += 1
        self.log_mark = len(self.log_text())
        code, msg = self.client.upload(self.path, self.sha, "storage://%s/%s" % (BUCKET, self.key),
                                       os.path.basename(self.key))
        self.event("UploadFile #%d returned code %d %s" % (self.uploads, code, msg[:200]))
        return code, msg

    # -- the fault --------------------------------------------------------------
    def do_fault(self, req=None):
        """Runs in the proxy's thread for proxy triggers, else in the watcher."""
        self.proxy.mark_fault()
        self.fault_at = time.monotonic()
        kind = self.plan["fault"]
        where = "" if req is None else " during %s" % (
            "part %d" % req.part if req.kind == "part" else req.kind)
        self.event("fault %s fired%s" % (kind, where))
        self.signalled = self.daemon
        hold = None
        if kind == "kill":
            self.daemon.kill()
            hold = HOLD
        elif kind == "term":
            self.daemon.terminate()
            hold = HOLD
        elif kind == "cut":
            self.proxy.cut()
        elif kind == "stall":
            self.proxy.stall()
        elif kind == "slowdown":
            self.proxy.slowdown(self.plan["seconds"])
        self.fired.set()
        # A signalled daemon's request around completion is held, never
        # forwarded or answered, until the daemon is gone; mid-part the
        # daemon's own end closes the connection.
        return hold if self.plan["moment"] == "completion" else None

    def held_long_enough(self):
        """A held request goes once the daemon that sent it is gone."""
        d = self.signalled
        return d is None or not d.running() or \
            time.monotonic() > self.fault_at + self.args.term_wait + 5

    def arm(self):
        p = self.plan
        if p["moment"] == "mid-part":
            self.proxy.arm(Trigger.part(p["part"], p["offset"]), self.do_fault,
                           self.held_long_enough)
        elif p["moment"] == "completion":
            self.proxy.arm(Trigger.complete(p["when"]), self.do_fault, self.held_long_enough)

    # -- the round --------------------------------------------------------------
    def run(self):
        p = self.plan
        self.path = os.path.join(self.env.work, "round-%03d.bin" % p["round"])
        self.key = "round-%03d.bin" % p["round"]
        self.sha = self.s.make_file(self.path, self.size, seed=p["file_seed"])
        self.proxy.reset()
        try:
            self.start_daemon()
            self.arm()
            if self.first_upload():
                if self.fired.is_set():
                    self.recover()
                self.until_active()
            self.check()
        except Exception as e:  # noqa: BLE001 - a broken round is a failed round
            self.fail("soak error: %s: %s" % (type(e).__name__, e))
        finally:
            self.proxy.unstall()
            self.seconds = time.monotonic() - self.t0
            self.finish()
        return self

    def first_upload(self):
        """The first UploadFile and the wait for the fault. Returns whether
        there is an upload to follow."""
        p = self.plan
        stop = threading.Event()
        if p["moment"] == "hashing":
            watch = HashWatch(self.daemon.pid, self.path, int(p["hashed"] * self.size),
                              self.do_fault, stop)
            watch.start()
        t_call = time.monotonic()
        code, msg = self.upload()
        self.upload_returned = time.monotonic()
        stop.set()
        if p["moment"] == "hashing":
            watch.join(5)
            if not self.fired.is_set():
                self.fail("moment missed: UploadFile returned (code %d) after %.3f s before %d%% "
                          "of the file was seen read (last position %d)"
                          % (code, self.upload_returned - t_call, round(100 * p["hashed"]),
                             watch.seen))
                return code == 0
            self.event("UploadFile was still hashing at the fault: returned %.3f s after it"
                       % (self.upload_returned - self.fault_at))
        killed = self.fired.is_set() and p["fault"] in ("kill", "term")
        if code != 0 and not killed:
            self.fail("UploadFile failed: code %d %s" % (code, msg))
            return False
        # Wait for the moment, which must come before the upload ends.
        deadline = time.monotonic() + self.args.round_timeout
        while not self.fired.wait(0.25):
            state, info = self.state()
            if state in ("ACTIVE", "FAILED"):
                if self.fired.is_set():
                    break
                self.fail("the fault never fired: upload ended %s before %s%s" % (
                    state, describe(p, self.size),
                    "" if state == "ACTIVE" else ": " + "; ".join(self.upload_failures_since(0))))
                return True
            if time.monotonic() > deadline:
                self.fail("the fault never fired within %d s (state %s %s)"
                          % (self.args.round_timeout, state, info))
                return False
        return True

    def recover(self):
        """Ends the fault: restarts a signalled daemon, lets a stall or a 503
        period run its course."""
        kind = self.plan["fault"]
        if kind in ("kill", "term"):
            limit = 10 if kind == "kill" else self.args.term_wait
            try:
                status = self.daemon.wait(timeout=limit)
                self.event("daemon exited with status %d, %.2f s after the signal"
                           % (status, time.monotonic() - self.fault_at))
                if kind == "term" and status != 0:
                    self.fail("SIGTERM: daemon exited with status %d" % status)
                if kind == "kill" and status != -signal.SIGKILL:
                    self.notes.append("daemon exited with %d before SIGKILL took" % status)
            except Exception:  # noqa: BLE001 - harness timeout
                self.fail("SIG%s: daemon still running %d s after the signal"
                          % (kind.upper(), limit))
                self.daemon.kill()
                self.daemon.wait(timeout=10)
            self.daemon.close()  # the home stays
            self.restarts += 1
            restarted = time.monotonic()
            self.start_daemon()
            self.log_mark = len(self.log_text())  # failures logged before are the old run's
            # Did the new daemon take the upload up by itself?
            deadline = restarted + self.args.resume_wait
            while time.monotonic() < deadline and not self.resumed:
                self.resumed = any(r.t_head > restarted and r.path == "/%s/%s" % (BUCKET, self.key)
                                   for r in self.proxy.requests())
                time.sleep(0.1)
            self.notes.append("resumed by itself after restart: %s"
                              % ("yes" if self.resumed else "no"))
            self.event("resumed by itself: %s" % self.resumed)
        elif kind == "stall":
            limit = self.args.stall_fail_within
            began = self.fault_at
            failed_at = None
            state = info = None
            while time.monotonic() < began + limit + 20:
                state, info = self.state()
                if state == "FAILED":
                    failed_at = time.monotonic()
                    break
                time.sleep(0.5)
            # The daemon's new attempts: connections opened during the stall.
            tries = ", ".join("+%.0f s" % (t - began) for t, _, _ in self.proxy.connections()
                              if t > began) or "none"
            if failed_at is None:
                self.fail("stall: upload still %s (%s%%) %d s after the stall began; "
                          "connections opened meanwhile: %s"
                          % (state, info, time.monotonic() - began, tries))
            else:
                took = failed_at - began
                self.notes.append("stall made the upload FAILED after %.0f s; connections "
                                  "opened meanwhile: %s" % (took, tries))
                self.event("FAILED %.1f s after the stall began: %s"
                           % (took, "; ".join(self.upload_failures_since(0))[:300]))
                if took > limit:
                    self.fail("stall: upload FAILED %.0f s after the stall began, later than %d s"
                              % (took, limit))
            self.proxy.unstall()
            self.event("stall ended, held connections cut")

    def fault_over(self):
        while self.proxy.slowdown_left() > 0:
            time.sleep(0.2)

    def until_active(self):
        """Waits for ACTIVE, uploading again after a restart without resume
        or after FAILED (once the fault is over), at most --attempts times."""
        need_upload = self.restarts > 0 and not self.resumed
        if need_upload and self.state()[0] == "ACTIVE":
            # The upload had ended before the signal took the daemon down.
            self.notes.append("ACTIVE already after the restart")
            need_upload = False
        again = 0
        deadline = self.t0 + self.args.round_timeout
        mark = self.log_mark
        while True:
            if need_upload:
                if again >= self.args.attempts:
                    self.fail("not ACTIVE after %d uploads again" % again)
                    return
                again += 1
                self.fault_over()
                code, msg = self.upload()
                mark = self.log_mark
                if code != 0 and "already running" not in msg:
                    self.fail("UploadFile again failed: code %d %s" % (code, msg))
                    time.sleep(1)
                    continue
                need_upload = False
            state, info = self.state()
            if state == "ACTIVE":
                self.event("ACTIVE")
                self.active = True
                return
            if state == "FAILED":
                # Only a failure logged since the last call is this attempt's
                # (a fresh call may still read the previous attempt's state).
                why = self.upload_failures_since(mark)
                if why:
                    self.event("FAILED: %s" % "; ".join(why)[:500])
                    self.notes.append("FAILED: %s" % why[-1][:300])
                    need_upload = True
                    continue
            if time.monotonic() > deadline:
                self.fail("not ACTIVE within %d s: state %s %s"
                          % (self.args.round_timeout, state, info))
                return
            time.sleep(0.3)

    # -- the checks -------------------------------------------------------------
    def requests(self):
        path = "/%s/%s" % (BUCKET, self.key)
        return [r for r in self.proxy.requests() if r.path == path]

    def resent(self):
        """(bytes resent, resent requests, bound bytes, parts in flight)."""
        parts = sorted((r for r in self.requests() if r.kind == "part"), key=lambda r: r.t_head)
        taken = {}
        resent = []
        for r in parts:
            if r.part in taken and taken[r.part] <= r.t_head:
                resent.append(r)
            if r.store_status == 200 and r.part not in taken:
                taken[r.part] = r.t_store
        fault = self.proxy.fault_time
        flight = set()
        if fault is not None:
            # A part is in flight from its head until the proxy is done with
            # it. A signal may also catch the daemon between a part's answer
            # and its bookkeeping: for kill and term, answers delivered just
            # before count too. A completion request lists every part the
            # daemon had: none sent before it is in flight.
            since = fault
            if self.plan["fault"] in ("kill", "term"):
                since = fault - self.args.record_grace
            completed = max((r.t_head for r in self.requests()
                             if r.kind == "complete" and r.t_head <= fault), default=None)
            for r in parts:
                if r.t_head > fault or (completed is not None and r.t_head < completed):
                    continue
                if r.t_end is None or r.t_end >= since:
                    flight.add(r.part)
        bound = sum(part_length(self.size, n) for n in flight)
        return sum(r.received for r in resent), resent, bound, sorted(flight)

    def check(self):
        self.resent_bytes, resent, self.bound, self.flight = self.resent()
        if self.active:
            try:
                got = self.env.gw.sha256_of(BUCKET, self.key)
                if got != self.sha:
                    self.fail("object SHA-256 %s, file %s" % (got, self.sha))
            except Exception as e:  # noqa: BLE001
                self.fail("object not readable after ACTIVE: %s" % e)
        reqs = self.proxy.requests()
        initiated = {r.upload_id: r for r in reqs if r.kind == "initiate" and r.upload_id}
        for u in self.env.open_uploads():
            r = initiated.get(u["UploadId"])
            origin = ("initiated %.1f s into the round, %s the fault"
                      % (r.t_head - self.t0, "before" if self.fault_at is None or
                         r.t_head < self.fault_at else "after")) if r else "not seen by the proxy"
            self.fail("multipart upload left open: key %s, id %s (%s)"
                      % (u["Key"], u["UploadId"], origin))
        if self.resent_bytes > self.bound:
            ids = {}
            for r in resent:
                ids.setdefault(r.upload_id, []).append(r.part)
            self.fail("resent %s > %s in flight at the fault (parts %s): resent %s" % (
                mib(self.resent_bytes), mib(self.bound), self.flight or "none",
                ", ".join("parts %s under upload %s" % (sorted(v), k) for k, v in ids.items())))

    def finish(self):
        passed = not self.failures
        self.passed = passed
        if not passed or self.args.keep_all:
            base = os.path.join(self.args.out, "round-%03d" % self.plan["round"])
            t0 = self.t0
            with open(base + ".json", "w") as f:
                json.dump({"plan": self.plan, "failures": self.failures, "notes": self.notes,
                           "events": self.events,
                           "fault_time": None if self.proxy.fault_time is None
                           else round(self.proxy.fault_time - t0, 4),
                           "requests": [r.as_dict(t0) for r in self.proxy.requests()],
                           "connections": [[None if t is None else round(t - t0, 4) for t in c]
                                           for c in self.proxy.connections()]},
                          f, indent=1)
            if self.daemon:
                with open(base + ".wuk.log", "w") as f:
                    f.write(self.daemon.log_text())
        if self.daemon:
            self.daemon.close()
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)
        try:
            os.remove(self.path)
        except OSError:
            pass
        self.env.clear_bucket()  # open uploads were reported by check()


def ensure_environment(args):
    build = os.path.abspath(args.build)
    os.environ.setdefault("WUKD_BINARY", os.path.join(build, "cmd", "wukd", "wukd"))
    os.environ.setdefault("E2E_CLIENT", os.path.join(build, "test", "e2e", "e2e_file_client"))
    for var in ("WUKD_BINARY", "E2E_CLIENT"):
        if not os.access(os.environ[var], os.X_OK):
            raise SystemExit("%s not found: %s (build first)" % (var, os.environ[var]))
    if not os.environ.get("FAKE_PLATFORM_DIR"):
        fake_dir = os.path.join(build, "test", "fake-platform", "node")
        if not os.path.isdir(os.path.join(fake_dir, "node_modules")):
            fake_dir = os.path.join(SRC, "test", "fake-platform")
            if not os.path.isdir(os.path.join(fake_dir, "node_modules")):
                subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                               cwd=fake_dir, check=True)
        os.environ["FAKE_PLATFORM_DIR"] = fake_dir


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--seed", type=int, default=os.environ.get("WUKD_SOAK_SEED") or None,
                    help="default: $WUKD_SOAK_SEED, else from the clock")
    ap.add_argument("--size", type=int, default=200 * MiB, help="file size in bytes")
    ap.add_argument("--faults", default=",".join(FAULTS))
    ap.add_argument("--moments", default=",".join(MOMENTS))
    ap.add_argument("--only", default="", help="run only these rounds (R,R,...) of the plan")
    ap.add_argument("--build", default=os.path.join(SRC, "build", "default"))
    ap.add_argument("--out", default=None, help="where failed rounds leave their records")
    ap.add_argument("--keep-all", action="store_true", help="records of passed rounds too")
    ap.add_argument("--attempts", type=int, default=3, help="uploads again per round, at most")
    ap.add_argument("--round-timeout", type=int, default=900, help="seconds per round")
    ap.add_argument("--resume-wait", type=float, default=10.0,
                    help="seconds a restarted daemon has to take the upload up by itself")
    ap.add_argument("--stall-fail-within", type=int, default=180,
                    help="seconds within which a stall must make the upload FAILED")
    ap.add_argument("--term-wait", type=int, default=60,
                    help="seconds within which SIGTERM must end the daemon")
    ap.add_argument("--record-grace", type=float, default=0.1,
                    help="seconds before a signal within which an answered part still "
                         "counts as in flight")
    ap.add_argument("--slowdown", default="5-30", help="range of a 503 period, seconds")
    args = ap.parse_args(argv)
    args.faults = [f for f in args.faults.split(",") if f]
    args.moments = [m for m in args.moments.split(",") if m]
    for f in args.faults:
        if f not in FAULTS:
            ap.error("unknown fault %r (known: %s)" % (f, ", ".join(FAULTS)))
    for m in args.moments:
        if m not in MOMENTS:
            ap.error("unknown moment %r (known: %s)" % (m, ", ".join(MOMENTS)))
    if not args.faults or not args.moments:
        ap.error("no fault or no moment to choose from")
    if args.size <= PART:
        ap.error("--size must be above %d bytes (a multipart upload)" % PART)
    lo, _, hi = args.slowdown.partition("-")
    args.slowdown_range = (float(lo), float(hi or lo))
    if args.seed is None:
        args.seed = int(time.time() * 1000) % 1000000007
    args.only = sorted({int(r) for r in args.only.split(",") if r})
    return args


def reproduce_command(args, only=None):
    cmd = [sys.executable, os.path.relpath(os.path.abspath(__file__), os.getcwd()),
           "--seed", str(args.seed), "--rounds", str(args.rounds), "--size", str(args.size),
           "--faults", ",".join(args.faults), "--moments", ",".join(args.moments)]
    if only:
        cmd += ["--only", ",".join(map(str, only))]
    return " ".join(cmd)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    ensure_environment(args)
    if args.out is None:
        args.out = tempfile.mkdtemp(prefix="wukd-soak-out-")
    os.makedirs(args.out, exist_ok=True)
    for name in os.listdir(args.out):  # records of an earlier run there
        if re.fullmatch(r"round-\d+\.(json|wuk\.log)|summary\.json", name):
            os.remove(os.path.join(args.out, name))
    numbers = args.only or list(range(1, args.rounds + 1))
    print("soak: seed %d, %d rounds of %s (%d parts), faults %s, moments %s"
          % (args.seed, len(numbers), mib(args.size), math.ceil(args.size / PART),
             ",".join(args.faults), ",".join(args.moments)), flush=True)
    print("soak: records of failed rounds in %s" % args.out, flush=True)

    gw_dir = None
    if not os.environ.get("S3GW_ENV"):
        gw_dir = tempfile.mkdtemp(prefix="wukd-soak-gw-")
        env = dict(os.environ)
        env.setdefault("S3GW_MEMSTORE_BYTES", str(3 << 30))
        subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-start.sh"), gw_dir], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        os.environ["S3GW_ENV"] = os.path.join(gw_dir, "env")

    env = None
    results = []
    started = time.monotonic()
    try:
        env = Env(args)
        left = env.clear_bucket()
        if left:
            print("soak: aborted %d uploads left open by an earlier run" % len(left), flush=True)
        for n in numbers:
            plan = plan_round(args.seed, n, args.faults, args.moments, args.size,
                              args.slowdown_range)
            r = Round(env, plan).run()
            results.append(r)
            print("round %3d/%d  %-44s %s %6.1f s  uploads %d  resent %s (bound %s, in flight %s)"
                  % (n, args.rounds, describe(plan, args.size), "PASS" if r.passed else "FAIL",
                     r.seconds, r.uploads, mib(r.resent_bytes), mib(r.bound),
                     r.flight or "none"), flush=True)
            for f in r.failures:
                print("    FAIL  " + f, flush=True)
            for note in r.notes:
                print("    note  " + note, flush=True)
    finally:
        if env:
            env.close()
        if gw_dir:
            subprocess.run([os.path.join(SRC, "scripts", "s3-gateway-stop.sh"), gw_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    elapsed = time.monotonic() - started
    passed = [r for r in results if r.passed]
    print("\nsoak: %d/%d rounds passed in %.0f s (seed %d)"
          % (len(passed), len(results), elapsed, args.seed))
    for label, key in (("fault", "fault"), ("moment", "moment")):
        groups = {}
        for r in results:
            g = groups.setdefault(r.plan[key], [0, 0])
            g[0] += r.passed
            g[1] += 1
        print("  by %-7s %s" % (label, ", ".join("%s %d/%d" % (k, v[0], v[1])
                                                 for k, v in sorted(groups.items()))))
    total = sum(r.resent_bytes for r in results)
    worst = max((r.resent_bytes for r in results), default=0)
    print("  bytes resent: %s in all, at most %s in a round; bound in all %s"
          % (mib(total), mib(worst), mib(sum(r.bound for r in results))))
    failed = [r.plan["round"] for r in results if not r.passed]
    if failed:
        print("  failed rounds: %s (records in %s)" % (" ".join(map(str, failed)), args.out))
        print("replay the failed rounds: %s" % reproduce_command(args, failed))
    print("reproduce: %s" % reproduce_command(args, args.only))
    summary = {"seed": args.seed, "rounds": len(results), "passed": len(passed),
               "seconds": round(elapsed, 1), "bytes_resent": total,
               "results": [{"plan": r.plan, "passed": r.passed, "seconds": round(r.seconds, 1),
                            "uploads": r.uploads, "resent": r.resent_bytes,
                            "bound": r.bound, "failures": r.failures,
                            "notes": r.notes} for r in results]}
    with open(os.path.join(args.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return 0 if len(passed) == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
