"""The Debian package as a user gets it: made by cpack from the build, checked
by lintian, installed with dpkg into a throw-away root, run from there, and
removed again. And the help text the manual page wukd(1) is made from,
against README's table of environment variables.

Suites (each a CTest test): BuildTest makes the packages into PACKAGE_DIR
(the fixture the others need), LintianTest, InstalledTest, RemoveTest,
HelpTextTest (no package needed).
"""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import wukd_harness as harness

PACKAGE_DIR = os.environ.get("PACKAGE_DIR", "")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
CPACK_CONFIG = os.environ.get("CPACK_CONFIG", "")
README = os.environ.get("README", "")
HELP_TEXT_BINARY = os.environ.get("WUKD_HELP_TEXT_BINARY", "")
VERSION_FILE = os.environ.get("WUKD_VERSION_FILE", "")
MAX_PACKAGE_BYTES = 5 * 1000 * 1000

# What the package installs, below /usr.
PACKAGE_FILES = {
    "bin/wukd",
    "bin/wukctl",
    "share/systemd/user/wukd.service",
    "share/bash-completion/completions/wukctl",
    "share/man/man1/wukd.1.gz",
    "share/man/man1/wukctl.1.gz",
    "share/doc/wukd/README.md",
    "share/doc/wukd/copyright",
    "share/doc/wukd/changelog.Debian.gz",
}


def run(cmd, check=True, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and p.returncode != 0:
        raise AssertionError("%s exited %d:\n%s%s" % (cmd, p.returncode, p.stdout, p.stderr))
    return p


def build_version():
    with open(VERSION_FILE) as f:
        return f.read().strip()


def packages():
    """The package and its debug package that BuildTest made."""
    deb = glob.glob(os.path.join(PACKAGE_DIR, "wukd_*.deb"))
    ddeb = glob.glob(os.path.join(PACKAGE_DIR, "wukd-dbgsym_*.ddeb"))
    if len(deb) != 1 or len(ddeb) != 1:
        raise AssertionError("expected one package and one debug package in %s: %s"
                             % (PACKAGE_DIR, os.listdir(PACKAGE_DIR)))
    return deb[0], ddeb[0]


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def readme_variables():
    """The variables of README's configuration table (its first column)."""
    with open(README) as f:
        text = f.read()
    table = re.search(r"^\| variable \| meaning \|\n\|[-|]+\|\n((?:\|.*\n)+)", text, re.M)
    if not table:
        raise AssertionError("no table of variables in " + README)
    names = set()
    for row in table.group(1).splitlines():
        names.update(re.findall(r"`([A-Z][A-Z0-9_]+)`", row.split("|")[1]))
    return names


def help_variables(text):
    """The entries of the help text's Environment section."""
    section = re.search(r"^Environment:\n(.*?)(?=^\S|\Z)", text, re.M | re.S)
    if not section:
        raise AssertionError("no Environment section in:\n" + text)
    return set(re.findall(r"^  ([A-Z][A-Z0-9_]+)\b", section.group(1), re.M))


def help_commands(text):
    """The commands the help text's Commands section lists."""
    section = re.search(r"^Commands:\n(.*?)(?=^\S|\Z)", text, re.M | re.S)
    return re.findall(r"^  ([a-z]+)", section.group(1), re.M)


class Root:
    """A throw-away root with an empty dpkg database."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="wukd-pkgtest-root-")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(self.path, d))
        open(os.path.join(self.path, "var/lib/dpkg/status"), "w").close()

    def dpkg(self, *args):
        # The libraries come from the host: the root holds no other package.
        return run(["dpkg", "--root=" + self.path, "--force-depends"] + list(args))

    def file(self, rel):
        return os.path.join(self.path, rel.lstrip("/"))

    def entries_outside_dpkg(self):
        """Every file, link and directory but the dpkg database (and the
        directories above it)."""
        found = []
        for top, dirs, files in os.walk(self.path):
            for n in dirs + files:
                rel = os.path.relpath(os.path.join(top, n), self.path)
                if rel not in ("var", "var/lib") and not (rel + "/").startswith("var/lib/dpkg/"):
                    found.append(rel)
        return sorted(found)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class BuildTest(unittest.TestCase):
    def test_cpack_makes_a_lean_package_with_this_builds_version(self):
        shutil.rmtree(PACKAGE_DIR, ignore_errors=True)
        run([CPACK, "-G", "DEB", "--config", CPACK_CONFIG, "-B", PACKAGE_DIR])
        # cpack's staging trees hold unstripped copies of the binaries.
        shutil.rmtree(os.path.join(PACKAGE_DIR, "_CPack_Packages"))
        deb, ddeb = packages()
        size = os.path.getsize(deb)
        print("package %s: %d bytes; debug package: %d bytes"
              % (os.path.basename(deb), size, os.path.getsize(ddeb)))
        self.assertLess(size, MAX_PACKAGE_BYTES)

        version = build_version()
        self.assertTrue(version.startswith("v"), version)
        self.assertEqual(field(deb, "Version"), version[1:] + "-1")
        self.assertEqual(field(ddeb, "Version"), version[1:] + "-1")
        self.assertEqual(field(ddeb, "Depends"), "wukd (= %s-1)" % version[1:])
        self.assertNotIn("localhost", field(deb, "Maintainer"))

        # Depends as dpkg-shlibdeps found them, each satisfied on this machine.
        depends = field(deb, "Depends")
        self.assertIn("libc6", depends)
        for dep in depends.split(", "):
            m = re.fullmatch(r"(\S+)(?: \((>=|=) (\S+)\))?", dep)
            self.assertTrue(m, dep)
            have = run(["dpkg-query", "-W", "-f", "${Version}", m.group(1)]).stdout
            if m.group(2):
                run(["dpkg", "--compare-versions", have, {">=": "ge", "=": "eq"}[m.group(2)],
                     m.group(3)])

        listed = run(["dpkg-deb", "-c", deb]).stdout
        files = {line.split()[-1][len("./usr/"):] for line in listed.splitlines()
                 if line.startswith("-")}
        self.assertEqual(files, PACKAGE_FILES)


class LintianTest(unittest.TestCase):
    def test_no_errors_no_warnings(self):
        deb, ddeb = packages()
        # Pedantic and informational tags are shown for the record; errors and
        # warnings fail.
        p = run(["lintian", "--pedantic", "--display-info", "--fail-on", "error,warning",
                 deb, ddeb], check=False)
        print(p.stdout + p.stderr)
        tags = [l for l in p.stdout.splitlines() if re.match(r"[EW]: ", l)]
        self.assertEqual(tags, [])
        self.assertEqual(p.returncode, 0)


class InstalledTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = Root()
        cls.root.dpkg("-i", *packages())

    @classmethod
    def tearDownClass(cls):
        cls.root.remove()

    def test_dpkg_verifies_both_packages(self):
        p = self.root.dpkg("--verify", "wukd", "wukd-dbgsym")
        self.assertEqual(p.stdout, "")

    def test_help_texts(self):
        c = harness.run(["--help"], binary=self.root.file("/usr/bin/wukd"))
        self.assertEqual(c.status, 0, c)
        with open(os.devnull) as null:
            want = run([HELP_TEXT_BINARY], stdin=null).stdout
        self.assertTrue(c.stdout.endswith(want), c.stdout)
        p = run([self.root.file("/usr/bin/wukctl"), "--help"])
        self.assertTrue(p.stdout.startswith("Usage: wukctl"), p.stdout)

    def test_both_programs_report_the_packages_version(self):
        version = "v" + re.sub(r"-1$", "", field(packages()[0], "Version"))
        self.assertEqual(version, build_version())
        with harness.Daemon(binary=self.root.file("/usr/bin/wukd")) as d:
            d.start()
            d.wait_port()
            p = run([self.root.file("/usr/bin/wukctl"), "version", "--json",
                     "--address", "tcp://" + d.address], timeout=30)
            d.terminate()
            self.assertEqual(d.wait(), 0, d.stderr())
        got = json.loads(p.stdout)
        self.assertEqual(got["wukctl"]["title"], version)
        self.assertEqual(got["wukd"]["title"], version)

    def test_stripped_with_debug_information_found_by_build_id(self):
        for name in ("wukd", "wukctl"):
            with self.subTest(name):
                binary = self.root.file("/usr/bin/" + name)
                sections = run(["readelf", "-S", "-W", binary]).stdout
                self.assertNotIn(".debug_info", sections)
                notes = run(["readelf", "-n", binary]).stdout
                build_id = re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)
                debug = self.root.file("/usr/lib/debug/.build-id/%s/%s.debug"
                                       % (build_id[:2], build_id[2:]))
                self.assertIn(".debug_info", run(["readelf", "-S", "-W", debug]).stdout)
                # gdb reads the source lines through the build id alone.
                gdb = ["gdb", "-batch", "-nx", "-ex", "info line main", binary]
                alone = run(gdb, check=False)
                self.assertNotRegex(alone.stdout + alone.stderr, r"Line \d+ of")
                found = run(gdb[:3] + ["-iex", "set debug-file-directory "
                                       + self.root.file("/usr/lib/debug")] + gdb[3:]).stdout
                self.assertRegex(found, r'Line \d+ of "[^"]+"')

    def man(self, page):
        env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        p = run(["man", "--warnings", "-l", self.root.file("/usr/share/man/man1/" + page)],
                env=env)
        self.assertEqual(p.stderr, "")
        return p.stdout

    def test_manual_pages_render_with_every_variable_and_command(self):
        wukd = self.man("wukd.1.gz")
        for section in ("NAME", "ENVIRONMENT", "FILES", "SIGNALS", "SEE ALSO"):
            self.assertRegex(wukd, r"(?m)^%s$" % section)
        environment = wukd.split("\nENVIRONMENT\n")[1].split("\nFILES\n")[0]
        for name in sorted(readme_variables()):
            self.assertRegex(environment, r"(?m)^\s+%s$" % name)
        for path in ("~/.wuk/config.yaml", "~/.wuk/logs/wuk.log", "~/.wuk/db/uploader.db"):
            self.assertIn(path, wukd)
        self.assertIn("SIGTERM", wukd.split("\nSIGNALS\n")[1])

        wukctl = self.man("wukctl.1.gz")
        commands = help_commands(run([self.root.file("/usr/bin/wukctl"), "--help"]).stdout)
        self.assertIn("upload", commands)
        for cmd in commands:
            self.assertRegex(wukctl, r"(?m)^\s+wukctl %s$" % cmd)

    def test_unit_verifies(self):
        # systemd-analyze checks that ExecStart's program exists, at its
        # absolute path: an overlay in a mount namespace of its own shows the
        # root's /usr/bin over the machine's, which stays untouched.
        runtime = tempfile.mkdtemp(prefix="wukd-pkgtest-runtime-")
        self.addCleanup(shutil.rmtree, runtime)
        unit = self.root.file("/usr/share/systemd/user/wukd.service")
        script = ('mount -t overlay overlay -o lowerdir="$1/usr/bin:/usr/bin" /usr/bin && '
                  'MANPATH="$1/usr/share/man" exec systemd-analyze verify --user "$2"')
        p = run(["unshare", "-m", "sh", "-c", script, "sh", self.root.path, unit],
                env=dict(os.environ, XDG_RUNTIME_DIR=runtime), check=False)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))

    def test_copyright_is_machine_readable(self):
        with open(self.root.file("/usr/share/doc/wukd/copyright")) as f:
            text = f.read()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nLicense: Expat\n", text)

    def test_changelog_begins_with_this_version(self):
        p = run(["dpkg-parsechangelog", "-l", "-", "-S", "Version"],
                input=run(["zcat", self.root.file("/usr/share/doc/wukd/changelog.Debian.gz")]
                          ).stdout)
        self.assertEqual(p.stdout.strip(), field(packages()[0], "Version"))


class RemoveTest(unittest.TestCase):
    def test_remove_leaves_nothing_behind(self):
        root = Root()
        self.addCleanup(root.remove)
        root.dpkg("-i", *packages())
        self.assertIn("usr/bin/wukd", root.entries_outside_dpkg())
        root.dpkg("-r", "wukd-dbgsym", "wukd")
        self.assertEqual(root.entries_outside_dpkg(), [])
        for name in ("wukd", "wukd-dbgsym"):
            status = run(["dpkg-query", "--root=" + root.path, "-W", "-f",
                          "${db:Status-Status}", name], check=False).stdout
            self.assertIn(status, ("", "not-installed"))


class HelpTextTest(unittest.TestCase):
    def test_help_lists_exactly_the_readme_variables(self):
        with open(os.devnull) as null:
            text = run([HELP_TEXT_BINARY], stdin=null).stdout
        names = readme_variables()
        self.assertIn("WUKD_ADDRESS", names)
        self.assertEqual(help_variables(text), names)


if __name__ == "__main__":
    unittest.main()
