"""`cmake --install` of the build tree into a temporary prefix: the two
binaries and the systemd user unit land where they belong, and the unit
starts the installed daemon."""

import os
import shutil
import subprocess
import tempfile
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
            r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                               text=True, timeout=60)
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


if __name__ == "__main__":
    unittest.main()
