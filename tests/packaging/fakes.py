"""Fake system tools for the helper tests: small scripts first on PATH that record how they were
called and answer from fixtures, so the helpers run for real against them."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HELPERS = os.path.join(REPO, "packaging", "helpers")


class HelperCase(unittest.TestCase):
    """A scratch root (ZENTROVA_TEST_ROOT), a bin folder first on PATH, and a call log."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ztv-helper-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        self.bin = os.path.join(self.tmp, "bin")
        self.calls = os.path.join(self.tmp, "calls")
        os.makedirs(self.root)
        os.makedirs(self.bin)
        open(self.calls, "w").close()

    def fake(self, name, body="", exit_code=None):
        """A fake program: logs its argv (one line, arguments joined by '|'), runs body, and exits
        with exit_code, or with the status of body's last command when none is given."""
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/bash\n")
            f.write('(IFS="|"; printf "%s\\n" "$(basename "$0")|$*") >>"$CALLS"\n')
            f.write(body + "\n")
            if exit_code is not None:
                f.write("exit %d\n" % exit_code)
        os.chmod(path, stat.S_IRWXU)
        return path

    def logged(self):
        with open(self.calls) as f:
            return [line.rstrip("\n").split("|") for line in f]

    def env(self, extra=None):
        e = {
            "PATH": self.bin + ":/usr/bin:/bin:/usr/sbin:/sbin",
            "ZENTROVA_TEST_ROOT": self.root,
            "CALLS": self.calls,
            "LC_ALL": "C.UTF-8",
        }
        e.update(extra or {})
        return e

    def run_helper(self, name, *args, stdin="", env=None):
        return subprocess.run([os.path.join(HELPERS, name), *args], input=stdin.encode(), env=self.env(env),
                              capture_output=True, timeout=60)

    def assertFailsWith(self, result, message):
        self.assertNotEqual(result.returncode, 0, result)
        self.assertEqual(result.stderr.decode().strip(), "error: " + message)

    def write(self, relpath, content, mode=0o644):
        path = os.path.join(self.root, relpath.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path
