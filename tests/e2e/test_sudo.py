"""The privileged helper calls through the real sudo -n: an unprivileged user with a sudoers rule
for one test helper gets the SSH manager's answer (the key arrives on standard input, the helper
runs as root); without the rule the call fails at once with sudo's own message. Needs root to
create the user and the rule; skips otherwise."""

import json
import os
import pwd
import secrets
import shutil
import subprocess
import tempfile
import time
import unittest

TOOL = os.environ.get("ZTV_SSH_CALL", "")
KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl e2e@test"


def skip_reason():
    if os.geteuid() != 0:
        return "needs root to create a user and a sudoers rule"
    if not TOOL or not os.path.exists(TOOL):
        return "ZTV_SSH_CALL is not set (run through ctest)"
    for program in ("sudo", "useradd", "userdel", "visudo"):
        if not shutil.which(program):
            return program + " is not installed (scripts/setup installs sudo)"
    return ""


@unittest.skipIf(skip_reason(), skip_reason())
class RealSudo(unittest.TestCase):
    def setUp(self):
        self.user = "ztv-e2e-" + secrets.token_hex(3)
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.user],
                       check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", self.user], capture_output=True)
        self.pw = pwd.getpwnam(self.user)
        # Root-owned and not writable by the user, as a helper of the device image is.
        self.dir = tempfile.mkdtemp(prefix="ztv-sudo-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.helper = os.path.join(self.dir, "zentrova-ssh")
        self.record = os.path.join(self.dir, "record")
        os.mkdir(self.record, 0o700)
        with open(self.helper, "w") as f:
            f.write("#!/bin/sh\n"
                    "id -u > '%s/uid'\n"
                    "printf '%%s\\n' \"$@\" > '%s/args'\n"
                    "cat > '%s/stdin'\n"
                    "printf 'enabled=1\\nactive=1\\nkeys=1\\nportal_keys=1\\nuser=pi\\nport=22\\n'\n"
                    % (self.record, self.record, self.record))
        os.chmod(self.helper, 0o755)
        self.rule = "/etc/sudoers.d/" + self.user
        self.addCleanup(lambda: os.path.exists(self.rule) and os.remove(self.rule))

    def allow(self):
        text = "%s ALL=(root) NOPASSWD: %s\n" % (self.user, self.helper)
        tmp = self.rule + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o440)
        subprocess.run(["visudo", "-cf", tmp], check=True, capture_output=True)
        os.rename(tmp, self.rule)

    def call(self, verb, stdin=""):
        started = time.monotonic()
        r = subprocess.run([TOOL, self.helper, verb], input=stdin, capture_output=True, text=True, timeout=60,
                           user=self.pw.pw_uid, group=self.pw.pw_gid, extra_groups=[],
                           env={"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/"}, cwd="/")
        return r, time.monotonic() - started

    def read(self, name):
        with open(os.path.join(self.record, name)) as f:
            return f.read()

    def test_call_succeeds_with_the_rule_and_fails_cleanly_without(self):
        self.allow()
        r, _ = self.call("status")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = json.loads(r.stdout)
        self.assertTrue(status["enabled"])
        self.assertEqual(status["user"], "pi")
        self.assertEqual(self.read("uid").strip(), "0")
        self.assertEqual(self.read("args"), "status\n")

        r, _ = self.call("enable", KEY + "\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.read("args"), "enable\n")
        self.assertEqual(self.read("stdin"), KEY + "\n")

        os.remove(self.rule)
        r, took = self.call("status")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), "error: sudo: a password is required")
        self.assertLess(took, 30)  # an ordinary failure, never a wait for a password


if __name__ == "__main__":
    unittest.main()
