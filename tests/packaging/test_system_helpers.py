"""zentrova-os-update, -install-agent, -display and -diag against fakes and real files: the answer
lines the agent parses, the swap that never leaves a broken executable, and the refusals."""
import hashlib
import os
import unittest

from fakes import HelperCase

APT = '''
case "$*" in
  *"-s "*dist-upgrade*) printf 'Inst openssl [3.0.1] (3.0.2 Debian)\\nInst libssl3 [3.0.1] (3.0.2 Debian)\\nConf openssl\\n' ;;
  "update -qq") : ;;
  *dist-upgrade*) echo "upgrading"; [ ! -e "$ZENTROVA_TEST_ROOT/apt-fails" ] || { echo "E: dpkg was interrupted"; exit 100; } ;;
esac
'''


class OsUpdateHelper(HelperCase):
    def setUp(self):
        super().setUp()
        self.fake("apt-get", APT)
        self.fake("dpkg-query", "printf '156.0.1-1'")
        self.fake("uname", "echo 6.6.31+rpt-rpi-v8")
        self.write("/etc/os-release", 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n')

    def answer(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        return dict(line.split("=", 1) for line in result.stdout.decode().splitlines())

    def test_status_apply_and_failure(self):
        s = self.answer(self.run_helper("zentrova-os-update", "status"))
        self.assertEqual({k: s[k] for k in ("kernel", "os", "chromium", "reboot_required", "pending", "packages", "busy")},
                         {"kernel": "6.6.31+rpt-rpi-v8", "os": "Debian GNU/Linux 12 (bookworm)", "chromium": "156.0.1-1",
                          "reboot_required": "0", "pending": "2", "packages": "libssl3 openssl", "busy": "0"})
        self.write("/var/run/reboot-required", "")
        s = self.answer(self.run_helper("zentrova-os-update", "apply"))
        self.assertEqual((s["last_result"], s["reboot_required"]), ("ok", "1"))
        self.assertTrue(int(s["last_apply"]) > 0 and int(s["last_check"]) > 0)
        self.write("/apt-fails", "")
        s = self.answer(self.run_helper("zentrova-os-update", "apply"))
        self.assertEqual(s["last_result"], "failed")
        self.assertIn("status 100", s["last_message"])
        with open(os.path.join(self.root, "var/log/unattended-upgrades/zentrova-last.log")) as f:
            self.assertIn("E: dpkg was interrupted", f.read())

    def test_timer_follows_the_policy_file(self):
        for content, refreshes in (("mode=auto\n", True), ("mode=manual\n", False), ("mode=%0Aauto\n", False), (None, True)):
            with self.subTest(content=content):
                open(self.calls, "w").close()
                policy = os.path.join(self.root, "var/lib/zentrova/os-update.policy")
                if content is None:
                    os.path.exists(policy) and os.remove(policy)
                else:
                    self.write("/var/lib/zentrova/os-update.policy", content)
                self.assertEqual(self.run_helper("zentrova-os-update", "timer").returncode, 0)
                self.assertEqual(["apt-get", "update", "-qq"] in self.logged(), refreshes)

    def test_unknown_verb(self):
        self.assertFailsWith(self.run_helper("zentrova-os-update", "upgrade"),
                             "unknown verb upgrade; use status, check or apply")


class InstallAgentHelper(HelperCase):
    def setUp(self):
        super().setUp()
        self.agent = self.write("/usr/bin/ztv-agent", "old agent\n", 0o755)
        self.staged = self.write("/var/lib/zentrova/update/ztv-agent.new", "new agent\n", 0o755)
        self.digest = hashlib.sha256(b"new agent\n").hexdigest()
        self.prev = os.path.join(self.root, "usr/lib/zentrova/ztv-agent.prev")

    def content(self, path):
        with open(path) as f:
            return f.read()

    def install(self, path=None, digest=None):
        return self.run_helper("zentrova-install-agent", "install", path or "/var/lib/zentrova/update/ztv-agent.new",
                               digest or self.digest)

    def run_helper(self, name, *args, **kw):
        # The helper compares the path it is given with its own staging path under the scratch root.
        args = [self.root + a if a.startswith("/var/") else a for a in args]
        return super().run_helper(name, *args, **kw)

    def test_swap_rollback_commit(self):
        self.assertEqual(self.install().returncode, 0)
        self.assertEqual((self.content(self.agent), self.content(self.prev)), ("new agent\n", "old agent\n"))
        self.assertEqual(os.stat(self.agent).st_mode & 0o777, 0o755)
        self.assertEqual(self.run_helper("zentrova-install-agent", "rollback").returncode, 0)
        self.assertEqual(self.content(self.agent), "old agent\n")
        self.assertFalse(os.path.exists(self.prev))
        self.assertFailsWith(self.run_helper("zentrova-install-agent", "rollback"), "no previous executable to restore")
        self.assertEqual(self.install().returncode, 0)
        self.assertEqual(self.run_helper("zentrova-install-agent", "commit").returncode, 0)
        self.assertEqual(self.content(self.agent), "new agent\n")
        self.assertFalse(os.path.exists(self.prev))

    def test_refusals_leave_the_executable(self):
        cases = [
            ({"digest": "0" * 64}, "sha256 mismatch"),
            ({"digest": self.digest.upper()}, "sha256 must be 64 lower-case hexadecimal digits"),
            ({"digest": "$(reboot)"}, "sha256 must be 64 lower-case hexadecimal digits"),
            ({"path": "/etc/shadow"}, None),
            ({"path": "/var/lib/zentrova/update/../update/ztv-agent.new"}, None),
        ]
        for kw, message in cases:
            with self.subTest(kw=kw):
                r = self.install(**kw)
                self.assertNotEqual(r.returncode, 0)
                self.assertTrue(r.stderr.decode().startswith("error: " + (message or "refusing to install from")), r.stderr)
                self.assertEqual(self.content(self.agent), "old agent\n")
                self.assertFalse(os.path.exists(self.prev))
        # A copy cut short (a full disk, say) fails the digest check of the copy; nothing moves.
        self.fake("cp", 'head -c 3 "${@: -2:1}" >"${@: -1}"')
        r = self.install()
        self.assertFailsWith(r, "sha256 mismatch")
        self.assertEqual(self.content(self.agent), "old agent\n")
        self.assertEqual([f for f in os.listdir(os.path.dirname(self.agent))], ["ztv-agent"])


class DisplayAndDiagHelpers(HelperCase):
    def test_display_power(self):
        self.fake("vcgencmd")
        for verb, value in (("on", "1"), ("off", "0")):
            self.assertEqual(self.run_helper("zentrova-display", verb).returncode, 0)
            self.assertEqual(self.logged()[-1], ["vcgencmd", "display_power", value])
        self.assertFailsWith(self.run_helper("zentrova-display", "standby"), "unknown verb standby; use on or off")

    def test_diag_check_and_report(self):
        self.assertEqual(self.run_helper("zentrova-diag", "check").returncode, 0)
        self.fake("journalctl", 'echo "journal of $2"')
        self.fake("dmesg", "echo kernel says hi")
        r = self.run_helper("zentrova-diag")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("== agent journal ==\njournal of ztv-agent.service\n", out)
        self.assertFailsWith(self.run_helper("zentrova-diag", "--all"), "unknown verb --all; use check, or no verb for the report")


if __name__ == "__main__":
    unittest.main()
