"""Command-line behaviour of the wukd binary, run with a private home."""

import os
import signal
import socket
import subprocess
import time
import unittest

import wukd_harness as harness

USAGE = ("Usage:\n"
         "  wukd [flags]\n"
         "\n"
         "Flags:\n"
         "  -h, --help   help for wukd\n")

# A help request prints the usage text, an empty line and what the daemon
# reads (environment, files, signals): the text wukd(1) is made from, which
# wukd_help_text prints without the daemon's start-up.
HELP = subprocess.run([os.environ["WUKD_HELP_TEXT_BINARY"]], capture_output=True, text=True,
                      check=True).stdout


def without_log_lines(text):
    """The text less the logger's key=value lines (they begin with time=)."""
    return "".join(l for l in text.splitlines(keepends=True) if not l.startswith('time="'))


class Prepared:
    """Checks that the whole preparation ran: banner, user config, store."""

    def assertPrepared(self, c):
        self.assertIn("Wuk Initializing", c.log, "no banner in the log file")
        self.assertIn(".wuk/config.yaml", c.home_files, "no default user configuration")
        self.assertIn(".wuk/db/uploader.db", c.home_files, "no upload-state store")
        self.assertIn(".wuk/db/uploader.db/CURRENT", c.home_files)


class HelpTest(unittest.TestCase, Prepared):
    def test_help_text_is_the_usage_then_environment_files_signals(self):
        self.assertTrue(HELP.startswith(USAGE + "\n"), HELP)
        for section in ("Environment:\n", "Files:\n", "Signals:\n"):
            self.assertIn("\n" + section, HELP)

    def test_help_prints_usage_and_exits_zero(self):
        for args in (["--help"], ["-h"], ["words", "--help"], ["a", "-h", "b"], ["--help=true"]):
            with self.subTest(args=args):
                c = harness.run(args)
                self.assertEqual(c.status, 0, c)
                # Log lines share standard output; the rest is the help text alone.
                self.assertEqual(without_log_lines(c.stdout), HELP)
                self.assertTrue(c.stdout.endswith(HELP), c.stdout)
                self.assertNotIn("Usage:", c.stderr)
                self.assertPrepared(c)

    def test_help_keeps_an_existing_user_config(self):
        with harness.Daemon(args=["--help"]) as d:
            os.makedirs(os.path.dirname(d.user_config_path()))
            text = "platform:\n  endpoint: https://example.invalid\n"
            with open(d.user_config_path(), "w") as f:
                f.write(text)
            d.start()
            self.assertEqual(d.wait(), 0, d.stderr())
            with open(d.user_config_path()) as f:
                self.assertEqual(f.read(), text)

    def test_first_run_keeps_the_users_files_private(self):
        # The user's tool writes its access token into this file.
        with harness.Daemon(args=["--help"]) as d:
            d.start()
            self.assertEqual(d.wait(), 0, d.stderr())
            mode = lambda rel: oct(os.stat(os.path.join(d.home, rel)).st_mode & 0o7777)
            self.assertEqual(mode(".wuk"), "0o700")
            self.assertEqual(mode(".wuk/config.yaml"), "0o600")
            with open(d.user_config_path()) as f:
                self.assertEqual(f.read(), "{}\n")


class BadOptionTest(unittest.TestCase, Prepared):
    CASES = [
        (["--verbose"], "unknown flag: --verbose"),
        (["-x"], "unknown shorthand flag: 'x' in -x"),
        (["--help", "--verbose"], "unknown flag: --verbose"),
        (["--verbose", "--help"], "unknown flag: --verbose"),
        (["-hx"], "unknown shorthand flag: 'x' in -hx"),
        (["---x"], "bad flag syntax: ---x"),
        (["words", "--verbose=1", "--", "-x"], "unknown flag: --verbose"),
    ]

    def test_bad_option_reported_twice_exit_one(self):
        for args, msg in self.CASES:
            with self.subTest(args=args):
                c = harness.run(args)
                self.assertEqual(c.status, 1, c)
                # The parser: error line, usage, empty line, all on standard error.
                self.assertTrue(c.stderr.endswith("Error: " + msg + "\n" + USAGE + "\n"), c.stderr)
                self.assertEqual(c.stderr.count("Error: "), 1)
                # main: the message once more on standard output.
                self.assertEqual(without_log_lines(c.stdout), msg + "\n")
                self.assertTrue(c.stdout.endswith(msg + "\n"))
                self.assertPrepared(c)


class StartTest(unittest.TestCase):
    CASES = [
        ([], signal.SIGTERM),
        (["help"], signal.SIGTERM),
        (["version"], signal.SIGTERM),
        (["some", "words"], signal.SIGINT),
        (["--", "--help"], signal.SIGTERM),
        (["--", "--verbose", "-x"], signal.SIGTERM),
        (["-"], signal.SIGINT),
        (["--help=false"], signal.SIGTERM),
    ]

    def test_words_are_ignored_and_the_daemon_serves(self):
        for args, sig in self.CASES:
            with self.subTest(args=args, signal=sig.name):
                with harness.Daemon(args=args) as d:
                    d.start()
                    d.wait_port(timeout=15)
                    d.signal(sig)
                    self.assertEqual(d.wait(timeout=15), 0, d.stdout() + d.stderr())
                    self.assertNotIn("Usage:", d.stdout() + d.stderr())
                    self.assertIn("Wuk Initializing", d.log_text())

    def test_server_that_cannot_listen_ends_with_status_one(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        try:
            for kw in ({"port": busy.getsockname()[1]}, {"env": {"WUKD_ADDRESS": "nonsense"}}):
                with self.subTest(**kw):
                    c = harness.run([], **kw)
                    self.assertEqual(c.status, 1, c)
                    self.assertNotIn("Usage:", c.stdout + c.stderr)
                    self.assertIn("Wuk Initializing", c.log)
        finally:
            busy.close()


class SignalTest(unittest.TestCase):
    def test_sighup_stops_the_daemon_as_sigterm_does(self):
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                with harness.Daemon() as d:
                    d.start()
                    d.wait_port(timeout=15)
                    d.signal(sig)
                    self.assertEqual(d.wait(timeout=15), 0, d.stdout() + d.stderr())
                    log = d.log_text()
                    for line in ("gRPC server is shutting down", "gRPC server shutdown gracefully",
                                 "Uploads stopped"):
                        self.assertIn(line, log)

    def test_other_signals_are_ignored(self):
        with harness.Daemon() as d:
            d.start()
            d.wait_port(timeout=15)
            for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGQUIT) * 3:
                d.signal(sig)
            time.sleep(0.5)
            self.assertTrue(d.running(), d.stderr())
            # Still serving: a request answered to its end. (A connection
            # closed before its first request would count as in use for the
            # stop's grace period and make the stop below report it.)
            with socket.create_connection(("127.0.0.1", d.port), timeout=5) as conn:
                conn.sendall(b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                answer = b""
                while chunk := conn.recv(4096):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
            self.assertNotIn("shutting down", d.log_text())
            d.terminate()
            self.assertEqual(d.wait(timeout=15), 0, d.stdout() + d.stderr())


class ConfigFailureTest(unittest.TestCase):
    def test_undecodable_daemon_config_is_fatal_before_logging(self):
        for args in ([], ["--help"], ["--verbose"]):
            with self.subTest(args=args):
                c = harness.run(args, env={"WUKD_PLATFORM": "text"})
                self.assertEqual(c.status, 1, c)
                self.assertIn("level=fatal", c.stderr)
                self.assertIn("Unmarshal config failed: ", c.stderr)
                self.assertEqual(c.stdout, "")
                self.assertNotIn("Usage:", c.stderr)
                # Nothing after step 2 ran: no log file, no user config, no store.
                self.assertEqual(c.log, "")
                self.assertNotIn(".wuk/logs/wuk.log", c.home_files)
                self.assertNotIn(".wuk/config.yaml", c.home_files)
                self.assertNotIn(".wuk/db/uploader.db", c.home_files)


class SettingsTest(unittest.TestCase):
    NAMES = ("WUKD_ALLOWED_HOSTS", "WUKD_UPLOAD_RATE_LIMIT", "WUKD_MAX_UPLOADS")

    def test_empty_settings_count_as_unset(self):
        # As "NAME=" lines of an environment file give them.
        for value in ("", "  "):
            with self.subTest(value=value):
                with harness.Daemon(env={n: value for n in self.NAMES}) as d:
                    d.start()
                    d.wait_port(timeout=15)
                    d.terminate()
                    self.assertEqual(d.wait(timeout=15), 0, d.stdout() + d.stderr())
                    self.assertNotIn("Invalid setting", d.stdout() + d.stderr() + d.log_text())

    def test_a_bad_value_still_ends_the_start(self):
        for name, value in (("WUKD_MAX_UPLOADS", "many"), ("WUKD_UPLOAD_RATE_LIMIT", " 5 parsecs "),
                            ("WUKD_ALLOWED_HOSTS", "a b")):
            with self.subTest(name=name):
                c = harness.run([], env={name: value})
                self.assertEqual(c.status, 1, c)
                self.assertIn('Invalid setting %s: ' % name, c.stdout + c.stderr)


class UserConfigInputTest(unittest.TestCase):
    """What stands at ~/.wuk/config.yaml is input: the daemon reads only a
    regular file of at most 1 MiB and starts without it otherwise, saying
    why at the default log level."""

    CASES = [
        ("FIFO", lambda p: os.mkfifo(p), "not a regular file (a FIFO)"),
        ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p),
         "not a regular file (a character device)"),
        ("2 MiB file", lambda p: open(p, "w").write("#" * (2 << 20)),
         "file too large: 2097152 bytes, more than 1048576"),
        ("invalid YAML", lambda p: open(p, "w").write("platform:\n  accessToken: [open\n"),
         "convert yaml to json: yaml-cpp: error at line 3"),
    ]

    # Memory enough for the daemon, far from what reading /dev/zero to its
    # end would take: an address-space limit, or, for a binary built with
    # AddressSanitizer (which reserves terabytes of address space), its own
    # allocation limit.
    @staticmethod
    def sanitized():
        ldd = subprocess.run(["ldd", harness.default_binary()], capture_output=True, text=True)
        return "libasan" in ldd.stdout

    def memory_prefix(self):
        return [] if self.sanitized() else ["prlimit", "--as=4000000000"]

    def memory_env(self):
        if not self.sanitized():
            return {}
        options = os.environ.get("ASAN_OPTIONS", "")
        return {"ASAN_OPTIONS": (options + ":" if options else "") + "malloc_limit_mb=3000"}

    def test_the_daemon_starts_and_says_why_it_read_no_file(self):
        for what, make, reason in self.CASES:
            with self.subTest(what):
                with harness.Daemon(env=dict(WUK_DEBUG=None, **self.memory_env()),
                                    prefix=self.memory_prefix()) as d:
                    os.makedirs(os.path.dirname(d.user_config_path()))
                    make(d.user_config_path())
                    before = os.lstat(d.user_config_path())
                    d.start()
                    d.wait_port(timeout=15)
                    d.terminate()
                    self.assertEqual(d.wait(timeout=15), 0, d.stdout() + d.stderr())
                    warnings = [l for l in d.log_text().splitlines()
                                if "level=warning" in l and "unable to load config file: " in l]
                    self.assertEqual(len(warnings), 1, d.log_text())
                    self.assertIn(reason, warnings[0])
                    self.assertIn("path=" + d.user_config_path(), warnings[0])
                    after = os.lstat(d.user_config_path())
                    self.assertEqual((after.st_mode, after.st_size),
                                     (before.st_mode, before.st_size), "the file was replaced")


if __name__ == "__main__":
    unittest.main()
