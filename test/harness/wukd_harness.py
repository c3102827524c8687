"""Process-test harness for the wukd binary (Python 3, standard library only).

Every daemon started here gets a private home. The daemon finds its log file
and its store through the home directory of the user database (not HOME), so
the harness runs it in its own mount namespace with a fresh temporary
directory bind-mounted over that home:

    unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
        sh PRIVATE USERHOME wukd ARGS...

unshare (without --fork) and sh both exec, so the process the harness holds
is the daemon itself: signals go straight to it and its exit status is the
daemon's. This needs root (it is what the test machines run as); the real
home is never written. HOME is set to the private directory as well, so the
user configuration file lands there too.

    from wukd_harness import Daemon

    with Daemon(args=["--help"]) as d:
        d.start()
        status = d.wait(timeout=10)      # exit status (negative: killed by signal)
        out, err = d.stdout(), d.stderr()
        log = d.log_text()               # PRIVATE/.wuk/logs/wuk.log, "" if missing

    with Daemon(env={"WUK_DEBUG": "true"}) as d:
        d.start()                        # WUKD_ADDRESS=tcp://127.0.0.1:<free port>
        d.wait_port(timeout=10)          # until the port accepts (or the daemon died)
        d.terminate()                    # SIGTERM; d.signal(signal.SIGINT) for others
        assert d.wait(timeout=10) == 0

    with Daemon(user="wukt1") as d:      # the daemon runs as that account
        d.start()

API:
  Daemon(args=(), env=None, binary=None, port=None, cwd=None,
         set_address=True, inherit_env=True, keep_home=False, stdout=None,
         user=None, prefix=(), readonly=())
    args        command-line arguments after the program name.
    env         extra/overriding environment variables; a value of None
                removes that variable.
    binary      path of wukd; default: $WUKD_BINARY, else
                <repo>/build/default/cmd/wukd/wukd.
    port        port for WUKD_ADDRESS; default a free one (free_port()).
    set_address when true, WUKD_ADDRESS=tcp://127.0.0.1:PORT unless env
                gives its own WUKD_ADDRESS.
    inherit_env when false, start from an empty environment (plus PATH).
    cwd         working directory; default the private home.
    keep_home   leave the private home on disk after close() (debugging).
    stdout      where the daemon's standard output goes: None captures it
                (stdout() reads it), a file object or descriptor is used as
                it is (a pipe, say), "closed" starts the daemon with
                descriptor 1 closed.
    user        run the daemon as this account (a name): its home from the
                user database gets the private home, which it owns; the
                daemon drops root with setpriv, which execs, so the process
                held is still the daemon. Default: the caller's account.
    prefix      command words run before everything, e.g. ["ip", "netns",
                "exec", NAME] to start the daemon in a network namespace
                (wait_port then cannot reach it from here).
    readonly    paths relative to the private home (existing directories) that
                the daemon sees mounted read-only (even root cannot write them).
  Attributes: home (host path of the private home), user_home (the path the
    daemon sees it under), port, address ("127.0.0.1:PORT"), proc (Popen).
  start(); running(); pid; wait_port(timeout=10.0) -> None (raises
    HarnessError if the daemon exits or the time runs out); signal(sig);
    terminate(); kill(); wait(timeout=10.0) -> exit status (raises
    HarnessError on timeout); stdout(); stderr() (captured so far, text);
    log_path(); log_text(); store_path(); user_config_path(); close()
    (kills a daemon still running, removes the private home).
  run(args=(), timeout=10.0, **kw) -> Completed(status, stdout, stderr,
    log, home_files): start, wait for exit, collect everything.
  free_port(); repo_root(); default_binary().
"""

import os
import pwd
import shlex
import shutil
import signal as _signal
import socket
import subprocess
import tempfile
import time

__all__ = ["Daemon", "Completed", "HarnessError", "run", "free_port",
           "repo_root", "default_binary"]


class HarnessError(Exception):
    pass


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_binary():
    env = os.environ.get("WUKD_BINARY")
    if env:
        return env
    return os.path.join(repo_root(), "build", "default", "cmd", "wukd", "wukd")


def free_port():
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_WRAPPER = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


class Daemon:
    def __init__(self, args=(), env=None, binary=None, port=None, cwd=None,
                 set_address=True, inherit_env=True, keep_home=False, stdout=None,
                 user=None, prefix=(), readonly=()):
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.binary = os.path.abspath(binary or default_binary())
        self.port = port if port is not None else free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.set_address = set_address
        self.inherit_env = inherit_env
        self.keep_home = keep_home
        self.stdout_target = stdout
        self.user = user
        self.prefix = list(prefix)
        self.readonly = list(readonly)
        account = pwd.getpwnam(user) if user else pwd.getpwuid(os.getuid())
        self.user_home = account.pw_dir
        self.home = tempfile.mkdtemp(prefix="wukd-home-")
        if user:
            os.chown(self.home, account.pw_uid, account.pw_gid)
        self._account = account
        self._io = tempfile.mkdtemp(prefix="wukd-io-")
        self.cwd = cwd or self.home
        self.proc = None
        self._status = None
        self._out = None
        self._err = None

    # -- lifecycle ---------------------------------------------------------
    def environment(self):
        env = dict(os.environ) if self.inherit_env else {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}
        env["HOME"] = self.home
        if self.set_address:
            env["WUKD_ADDRESS"] = "tcp://" + self.address
        for k, v in self.extra_env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start(self):
        if self.proc is not None:
            raise HarnessError("daemon already started")
        if not os.access(self.binary, os.X_OK):
            raise HarnessError("wukd binary not found: %s" % self.binary)
        if os.getuid() != 0:
            raise HarnessError("the private-home harness needs root (unshare -m, mount --bind)")
        self._out = open(os.path.join(self._io, "stdout"), "wb")
        self._err = open(os.path.join(self._io, "stderr"), "wb")
        drop = []
        if self.user:
            drop = ["setpriv", "--reuid=%d" % self._account.pw_uid,
                    "--regid=%d" % self._account.pw_gid, "--init-groups", "--"]
        cmd = self.prefix + ["unshare", "-m", "--propagation", "private", "sh", "-c",
                             self._wrapper(), "sh", self.home, self.user_home] + drop + \
            [self.binary] + self.args
        out, preexec = self._out, None
        if self.stdout_target == "closed":
            preexec = lambda: os.close(1)
        elif self.stdout_target is not None:
            out = self.stdout_target
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=self._err, env=self.environment(), cwd=self.cwd,
                                     preexec_fn=preexec)
        return self

    def _wrapper(self):
        if not self.readonly:
            return _WRAPPER
        steps = ['mount --bind "$1" "$2"']
        for rel in self.readonly:
            p = '"$2"/' + shlex.quote(rel)
            steps.append("mount --bind %s %s && mount -o remount,bind,ro %s" % (p, p, p))
        return " && ".join(steps) + ' && shift 2 && exec "$@"'

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_port(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            if not self.running():
                raise HarnessError("daemon exited (status %s) before accepting on %s\nstdout:\n%s\nstderr:\n%s"
                                   % (self.proc.returncode if self.proc else None, self.address,
                                      self.stdout(), self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                    # Leave no half-handled connection behind: send EOF and
                    # wait until the daemon has closed its side too, so a
                    # signal sent right after finds the server idle.
                    s.shutdown(socket.SHUT_WR)
                    s.settimeout(2.0)
                    try:
                        while s.recv(4096):
                            pass
                    except OSError:
                        pass
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise HarnessError("port %d did not accept within %.1fs" % (self.port, timeout))
            time.sleep(0.05)

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        """Polls predicate() until it is true; raises HarnessError on timeout."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise HarnessError("%s not met within %.1fs\nstdout:\n%s\nstderr:\n%s"
                                   % (what, timeout, self.stdout(), self.stderr()))
            time.sleep(0.05)

    def wait_text(self, text, source="log", timeout=10.0):
        """Waits until text appears in the log file, stdout or stderr."""
        read = {"log": self.log_text, "stdout": self.stdout, "stderr": self.stderr}[source]
        self.wait_for(lambda: text in read(), timeout, "%r in %s" % (text, source))

    def signal(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def terminate(self):
        self.signal(_signal.SIGTERM)

    def kill(self):
        self.signal(_signal.SIGKILL)

    def wait(self, timeout=10.0):
        """Waits for the exit and returns the status (negative: signal number)."""
        if self.proc is None:
            raise HarnessError("daemon not started")
        try:
            self._status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("daemon still running after %.1fs\nstdout:\n%s\nstderr:\n%s"
                               % (timeout, self.stdout(), self.stderr()))
        return self._status

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self._out, self._err):
            if f:
                f.close()
        shutil.rmtree(self._io, ignore_errors=True)
        if not self.keep_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # -- output and files --------------------------------------------------
    def _read(self, name):
        path = os.path.join(self._io, name)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        return self._read("stdout")

    def stderr(self):
        return self._read("stderr")

    def log_path(self):
        return os.path.join(self.home, ".wuk", "logs", "wuk.log")

    def log_text(self):
        try:
            with open(self.log_path(), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def store_path(self):
        return os.path.join(self.home, ".wuk", "db", "uploader.db")

    def user_config_path(self):
        return os.path.join(self.home, ".wuk", "config.yaml")

    def home_files(self):
        """Paths (relative to the private home) of every file and directory in it."""
        found = []
        for root, dirs, files in os.walk(self.home):
            for n in dirs + files:
                found.append(os.path.relpath(os.path.join(root, n), self.home))
        return sorted(found)


class Completed:
    def __init__(self, status, stdout, stderr, log, home_files):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.log = log
        self.home_files = home_files

    def __repr__(self):
        return "Completed(status=%r, stdout=%r, stderr=%r)" % (self.status, self.stdout, self.stderr)


def run(args=(), timeout=10.0, **kw):
    """Runs the daemon to its exit and collects status, output, log and home."""
    with Daemon(args=args, **kw) as d:
        d.start()
        status = d.wait(timeout=timeout)
        return Completed(status, d.stdout(), d.stderr(), d.log_text(), d.home_files())
