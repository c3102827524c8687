"""`cmake --install` of the build tree into a temporary prefix: the two
binaries, the systemd user unit and wukctl's bash completion land where they
belong, the unit starts the installed daemon, and bash completes wukctl's
commands, options and file names with the installed script."""

import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time
import unittest

BUILD_DIR = os.environ.get("WUKD_BUILD_DIR", "")


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="wukd-prefix-")
        self.addCleanup(shutil.rmtree, self.prefix, True)

    def install(self, prefix, env=None):
        run_env = dict(os.environ)
        run_env.update(env or {})
        return subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                              capture_output=True, text=True, timeout=120, env=run_env)

    def test_binaries_and_user_unit(self):
        r = self.install(self.prefix)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for name in ("wukd", "wukctl"):
            path = os.path.join(self.prefix, "bin", name)
            self.assertTrue(os.path.isfile(path), path)
            self.assertTrue(os.access(path, os.X_OK), path)
        # The installed client runs on its own (no build tree needed).
        r = subprocess.run([os.path.join(self.prefix, "bin", "wukctl"), "--help"],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Usage: wukctl", r.stdout)

        # share/systemd/user is on the search path of `systemctl --user` for
        # the usual prefixes (/usr, /usr/local, ~/.local).
        unit = os.path.join(self.prefix, "share", "systemd", "user", "wukd.service")
        self.assertTrue(os.path.isfile(unit), unit)
        with open(unit) as f:
            text = f.read()
        self.assertIn("ExecStart=%s\n" % os.path.join(self.prefix, "bin", "wukd"), text)
        self.assertIn("WantedBy=default.target", text)
        self.assertNotIn("@", text.replace("wukd@localhost", ""), "unsubstituted variable")
        if shutil.which("systemd-analyze"):
            # The unit's documentation names wukd(1), installed with it.
            r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                               text=True, timeout=60,
                               env=dict(os.environ,
                                        MANPATH=os.path.join(self.prefix, "share", "man")))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_unit_follows_the_prefix_of_each_install(self):
        # The unit is written at install time, so a second install elsewhere
        # (or a package staged with DESTDIR) names its own binary.
        other = tempfile.mkdtemp(prefix="wukd-prefix-")
        self.addCleanup(shutil.rmtree, other, True)
        stage = tempfile.mkdtemp(prefix="wukd-destdir-")
        self.addCleanup(shutil.rmtree, stage, True)
        self.assertEqual(self.install(self.prefix).returncode, 0)
        r = self.install(other, env={"DESTDIR": stage})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        unit = stage + os.path.join(other, "share", "systemd", "user", "wukd.service")
        with open(unit) as f:
            self.assertIn("ExecStart=%s\n" % os.path.join(other, "bin", "wukd"), f.read())
        self.assertTrue(os.path.isfile(stage + os.path.join(other, "bin", "wukd")))
        with open(os.path.join(self.prefix, "share", "systemd", "user", "wukd.service")) as f:
            self.assertIn("ExecStart=%s\n" % os.path.join(self.prefix, "bin", "wukd"), f.read())



BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


class CompletionTest(unittest.TestCase):
    """The installed completion script, run by bash itself."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="wukd-prefix-")
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            shutil.rmtree(cls.prefix, True)
            raise RuntimeError(r.stdout + r.stderr)
        cls.script = os.path.join(cls.prefix, "share", "bash-completion", "completions", "wukctl")
        cls.wukctl = os.path.join(cls.prefix, "bin", "wukctl")
        # Names to complete: a file, a folder, a name with a blank.
        cls.cwd = tempfile.mkdtemp(prefix="wukctl-complete-")
        for name in ("data.bin", "data two.bin", "notes.txt"):
            open(os.path.join(cls.cwd, name), "w").close()
        os.makedirs(os.path.join(cls.cwd, "dataset", "inner"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, True)
        shutil.rmtree(cls.cwd, True)

    def complete(self, line):
        """COMPREPLY of the completion function for `line` (cursor at its end),
        with COMP_WORDS and COMP_CWORD set as bash sets them."""
        words = line.split()
        cword = len(words) if line.endswith(" ") else len(words) - 1
        if line.endswith(" "):
            words.append("")
        script = ('source "$1"; shift; COMP_LINE=$1; COMP_POINT=${#1}; shift; '
                  'COMP_CWORD=$1; shift; COMP_WORDS=("$@"); _wukctl; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", self.script,
                            line, str(cword)] + words, capture_output=True, text=True,
                           timeout=10, cwd=self.cwd)
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(w for w in r.stdout.split("\n") if w)

    def help_words(self, args):
        """The commands, or a command's options, as wukctl's own help lists them."""
        r = subprocess.run([self.wukctl] + args + ["--help"], capture_output=True, text=True,
                           timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        section = r.stdout.split("Commands:\n" if not args else "Options:\n", 1)[1]
        section = section.split("\n\n", 1)[0]
        if not args:
            return sorted(re.findall(r"^  ([a-z]+)", section, re.M))
        return sorted(re.findall(r"(?:^  |, )(--?[a-z0-9]+)", section, re.M))

    def test_script_registers_the_function(self):
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                            'source "$1" && complete -p wukctl', "bash", self.script],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.stdout, "complete -F _wukctl wukctl\n", r.stderr)

    def test_commands_and_options_are_those_wukctl_takes(self):
        commands = self.help_words([])
        self.assertEqual(commands, sorted(["upload", "progress", "ls", "watch", "cancel",
                                           "config", "version"]))
        self.assertEqual(self.complete("wukctl "), commands)
        self.assertEqual(self.complete("wukctl --json "), commands)
        self.assertEqual(self.complete("wukctl --address tcp://h:1 "), commands)
        for cmd in commands:
            with self.subTest(cmd=cmd):
                options = self.help_words([cmd])
                self.assertEqual(self.complete("wukctl %s -" % cmd), options)
                self.assertEqual(self.complete("wukctl --address=tcp://h:1 %s -" % cmd), options)

    def test_words_completed(self):
        for line, want in (
            ("wukctl up", ["upload"]),
            ("wukctl c", ["cancel", "config"]),
            ("wukctl frobnicate ", []),
            ("wukctl --j", ["--json"]),
            ("wukctl upload --r", ["--record"]),
            ("wukctl watch --i", ["--interval"]),
            # File and folder names where a command takes a FILE.
            ("wukctl upload da", ["data two.bin", "data.bin", "dataset"]),
            ("wukctl upload --to storage://b/k dataset/", ["dataset/inner"]),
            ("wukctl progress n", ["notes.txt"]),
            ("wukctl --json cancel data.", ["data.bin"]),
            ("wukctl ls ", []),
            # The first words of values; bash replaces what follows a ":".
            ("wukctl upload f --to st", ["storage://"]),
            ("wukctl upload f --to=st", ["storage://"]),
            ("wukctl upload f --to storage:", ["//"]),
            ("wukctl upload f --record w", ["warehouses/"]),
            ("wukctl --address t", ["tcp://127.0.0.1:8091"]),
            ("wukctl version --address tcp://127.0.0.1:", ["8091"]),
            ("wukctl upload f --name ", []),
            ("wukctl watch --interval ", []),
            # A value that looks like a command is a value.
            ("wukctl --address ls ", sorted(["upload", "progress", "ls", "watch", "cancel",
                                             "config", "version"])),
        ):
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), want)

    def run_interactive(self, typed):
        """What an interactive bash shows after `typed` (with its Tabs)."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 200, 0, 0))
        env = dict(os.environ, PS1="$ ", TERM="dumb", INPUTRC="/dev/null")
        p = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=slave, stdout=slave,
                             stderr=slave, cwd=self.cwd, env=env, close_fds=True)
        os.close(slave)
        out = b""

        def read_for(seconds):
            nonlocal out
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                r, _, _ = select.select([master], [], [], 0.1)
                if r:
                    try:
                        out += os.read(master, 65536)
                    except OSError:
                        return

        try:
            os.write(master, ('source "%s"\n' % self.script).encode())
            read_for(1)
            out = b""
            os.write(master, typed.encode())
            read_for(1.5)
        finally:
            p.kill()
            p.wait()
            os.close(master)
        return out.decode("utf-8", "replace")

    def test_interactive_bash_completes_the_line(self):
        # A unique match is completed in place (a folder with its "/", a
        # URI prefix without a blank after it).
        shown = self.run_interactive("wukctl upl\tdatas\t --to stor\t")
        self.assertIn("wukctl upload dataset/ --to storage://", shown)
        self.assertNotIn("storage:// ", shown)

    @unittest.skipUnless(os.path.exists(BASH_COMPLETION), "bash-completion is not installed")
    def test_bash_completion_loads_the_script_from_the_prefix(self):
        # bash-completion finds completions/wukctl below each XDG data folder.
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                            'source "$1" && _completion_loader wukctl; complete -p wukctl',
                            "bash", BASH_COMPLETION], capture_output=True, text=True, timeout=20,
                           env=dict(os.environ, XDG_DATA_DIRS=os.path.join(self.prefix, "share")))
        self.assertEqual(r.stdout.splitlines()[-1:], ["complete -F _wukctl wukctl"], r.stderr)


if __name__ == "__main__":
    unittest.main()
