"""The build's identity as version.cmake works it out, on throw-away git
repositories: the commit count since VERSION changed, the fixed-length hash,
the dirty mark, a fresh clone agreeing with its origin, the values given to
the build replacing the worked-out ones, and builds without git."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
SCRIPT = os.path.join(HERE, "version.cmake")
TEMPLATE = os.path.join(HERE, "build_info.h.in")

# 2023-04-11T03:27:24Z
COMMIT_TIME = "1681183644"


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_DATE=COMMIT_TIME + " +0000",
               GIT_COMMITTER_DATE=COMMIT_TIME + " +0000", GIT_CONFIG_GLOBAL=os.devnull,
               GIT_CONFIG_NOSYSTEM="1")
    return subprocess.run(["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t",
                           "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always"]
                          + list(args), check=True, capture_output=True, text=True,
                          env=env).stdout.strip()


def commit(repo, name, text):
    with open(os.path.join(repo, name), "w") as f:
        f.write(text)
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", "change " + name)
    return git(repo, "rev-parse", "HEAD")


class Identity:
    def __init__(self, out_dir, stderr):
        self.stderr = stderr
        with open(os.path.join(out_dir, "version.txt")) as f:
            self.version = f.read().strip()
        with open(os.path.join(out_dir, "build_info.h")) as f:
            header = f.read()
        self.values = dict(re.findall(r'#define WUKD_BUILD_(\w+) "(.*)"', header))


class VersionScriptTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="wukd-release-version-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.repo = os.path.join(self.tmp, "repo")
        os.mkdir(self.repo)
        git(self.repo, "init", "-q")

    def identity(self, source, git_program="git", **overrides):
        out = tempfile.mkdtemp(dir=self.tmp)
        args = [CMAKE, "-DSOURCE_DIR=" + source, "-DOUT_DIR=" + out, "-DTEMPLATE=" + TEMPLATE,
                "-DGIT=" + git_program]
        args += ["-D%s_OVERRIDE=%s" % (k, v) for k, v in overrides.items()]
        p = subprocess.run(args + ["-P", SCRIPT], capture_output=True, text=True,
                           env=dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull))
        self.assertEqual(p.returncode, 0, p.stderr)
        return Identity(out, p.stderr)

    def test_counts_commits_since_version_changed(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        self.assertEqual(self.identity(self.repo).version,
                         "v0.1.0+git0.%s" % git(self.repo, "rev-parse", "HEAD")[:12])
        commit(self.repo, "a.cc", "1")
        head = commit(self.repo, "a.cc", "2")
        got = self.identity(self.repo)
        self.assertEqual(got.version, "v0.1.0+git2.%s" % head[:12])
        self.assertEqual(got.values["GIT_COMMIT"], head)
        self.assertEqual(got.values["GIT_TREE_STATE"], "clean")
        self.assertEqual(got.values["DATE"], "2023-04-11T03:27:24Z")
        self.assertEqual(got.values["GIT_TAG"], "")
        # A new release number starts the count afresh.
        head = commit(self.repo, "VERSION", "0.2.0\n")
        self.assertEqual(self.identity(self.repo).version, "v0.2.0+git0.%s" % head[:12])

    def test_changed_tracked_file_marks_dirty_untracked_does_not(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        head = commit(self.repo, "a.cc", "1")
        with open(os.path.join(self.repo, "scratch.txt"), "w") as f:
            f.write("not tracked")
        self.assertEqual(self.identity(self.repo).version, "v0.1.0+git1.%s" % head[:12])
        with open(os.path.join(self.repo, "a.cc"), "w") as f:
            f.write("edited")
        got = self.identity(self.repo)
        self.assertEqual(got.version, "v0.1.0+git1.%s.dirty" % head[:12])
        self.assertEqual(got.values["GIT_TREE_STATE"], "dirty")
        # Staged but not committed is still a change.
        git(self.repo, "add", "a.cc")
        self.assertEqual(self.identity(self.repo).values["GIT_TREE_STATE"], "dirty")

    def test_fresh_clone_agrees_with_its_origin(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        for i in range(3):
            commit(self.repo, "a.cc", str(i))
        # The origin holds more objects than the clone (another branch), which
        # would lengthen an abbreviated hash in one of them.
        git(self.repo, "checkout", "-q", "-b", "side")
        for i in range(20):
            commit(self.repo, "b%d.cc" % i, str(i))
        git(self.repo, "checkout", "-q", "main")
        clone = os.path.join(self.tmp, "clone")
        git(self.tmp, "clone", "-q", "--single-branch", "-b", "main", self.repo, clone)
        self.assertEqual(self.identity(clone).values, self.identity(self.repo).values)

    def test_tag_naming_the_commit(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        git(self.repo, "tag", "v0.1.0")
        self.assertEqual(self.identity(self.repo).values["GIT_TAG"], "v0.1.0")
        commit(self.repo, "a.cc", "1")
        self.assertEqual(self.identity(self.repo).values["GIT_TAG"], "")

    def test_given_values_replace_the_worked_out_ones(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        got = self.identity(self.repo, VERSION="v9.9.9-rc.1", BUILD_DATE="2024-01-02T03:04:05Z",
                            COMMIT="abc", TAG="v9.9.9", TREE_STATE="custom")
        self.assertEqual(got.version, "v9.9.9-rc.1")
        self.assertEqual(got.values, {"VERSION": "v9.9.9-rc.1", "DATE": "2024-01-02T03:04:05Z",
                                      "GIT_COMMIT": "abc", "GIT_TAG": "v9.9.9",
                                      "GIT_TREE_STATE": "custom"})

    def test_without_git_only_the_release_number(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        tree = os.path.join(self.tmp, "unpacked")
        os.mkdir(tree)
        shutil.copy(os.path.join(self.repo, "VERSION"), tree)
        want = {"VERSION": "v0.1.0", "DATE": "1970-01-01T00:00:00Z", "GIT_COMMIT": "",
                "GIT_TAG": "", "GIT_TREE_STATE": ""}
        self.assertEqual(self.identity(tree).values, want)
        # No git program at all, in a checkout.
        self.assertEqual(self.identity(self.repo, git_program="").values, want)

    def test_tree_inside_another_checkout_takes_none_of_its_history(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        inner = os.path.join(self.repo, "vendor", "wukd")
        os.makedirs(inner)
        shutil.copy(os.path.join(self.repo, "VERSION"), inner)
        self.assertEqual(self.identity(inner).version, "v0.1.0")

    def test_shallow_clone_builds_with_a_warning(self):
        commit(self.repo, "VERSION", "0.1.0\n")
        commit(self.repo, "a.cc", "1")
        head = commit(self.repo, "a.cc", "2")
        clone = os.path.join(self.tmp, "shallow")
        git(self.tmp, "clone", "-q", "--depth", "1", "file://" + self.repo, clone)
        got = self.identity(clone)
        self.assertIn("shallow clone", got.stderr)
        self.assertTrue(got.version.startswith("v0.1.0+git"), got.version)
        self.assertTrue(got.version.endswith("." + head[:12]), got.version)

    def test_bad_version_file_fails_the_build(self):
        commit(self.repo, "VERSION", "1.0\n")
        p = subprocess.run([CMAKE, "-DSOURCE_DIR=" + self.repo, "-DOUT_DIR=" + self.tmp,
                            "-DTEMPLATE=" + TEMPLATE, "-DGIT=git", "-P", SCRIPT],
                           capture_output=True, text=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("not X.Y.Z", p.stderr)


if __name__ == "__main__":
    unittest.main()
