"""zentrova-os-update, -install-agent, -display and -diag against fakes and real files: the answer
lines the agent parses, the swap that never leaves a broken executable, and the refusals."""
import base64
import hashlib
import os
import signal
import subprocess
import time
import unittest

from fakes import HELPERS, HelperCase


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False

APT = '''
case "$*" in
  *"-s "*dist-upgrade*) printf 'Inst openssl [3.0.1] (3.0.2 Debian)\\nInst libssl3 [3.0.1] (3.0.2 Debian)\\nConf openssl\\n' ;;
  "update -qq"*) [ ! -e "$ZENTROVA_TEST_ROOT/lists-fail" ] || { echo "E: Failed to fetch"; exit 100; } ;;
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
                self.assertEqual(any(c[:3] == ["apt-get", "update", "-qq"] for c in self.logged()), refreshes)

    def test_a_failed_refresh_is_not_a_check(self):
        s = self.answer(self.run_helper("zentrova-os-update", "check"))
        checked = s["last_check"]
        self.assertTrue(int(checked) > 0)
        # Any list that does not come through fails the refresh, and the stamp stays.
        self.assertIn(["apt-get", "update", "-qq", "--error-on=any", "-o", "Acquire::http::Timeout=30"], self.logged())
        self.write("/lists-fail", "")
        os.utime(os.path.join(self.root, "var/lib/zentrova-os-update/last_check"), (0, 0))
        self.assertFailsWith(self.run_helper("zentrova-os-update", "check"), "apt-get update failed")
        self.assertEqual(self.answer(self.run_helper("zentrova-os-update", "status"))["last_check"], checked)

    def test_files_get_the_usual_modes_whatever_the_agents_umask(self):
        # The agent's unit has UMask=0027, which sudo passes on to the helpers.
        r = subprocess.run([os.path.join(HELPERS, "zentrova-os-update"), "check"], env=self.env(), capture_output=True,
                           timeout=60, preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(r.returncode, 0, r.stderr)
        data = os.path.join(self.root, "var/lib/zentrova-os-update")
        self.assertEqual((os.stat(data).st_mode & 0o777, os.stat(os.path.join(data, "last_check")).st_mode & 0o777),
                         (0o755, 0o644))

    def test_terminated_helper_ends_its_tools(self):
        # apt hangs; the helper is ended as sudo passes the agent's SIGTERM on: to it alone.
        pids = os.path.join(self.tmp, "apt.pid")
        self.fake("apt-get", '[ "$1" = update ] || exit 0; echo $$ >>"%s"; (sleep 300; echo late >>"%s") & sleep 300'
                  % (pids, pids))
        helper = subprocess.Popen([os.path.join(HELPERS, "zentrova-os-update"), "check"], env=self.env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(helper.kill)
        deadline = time.monotonic() + 30
        while not os.path.exists(pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(pids) as f:
            apt = int(f.read().split()[0])
        helper.send_signal(signal.SIGTERM)
        out, _ = helper.communicate(timeout=30)  # the pipes close: nothing of the helper holds them
        self.assertEqual(helper.returncode, 143)
        self.assertEqual(out, b"")
        self.assertFalse(alive(apt))
        with open(pids) as f:
            self.assertNotIn("late", f.read())
        self.assertEqual(self.answer(self.run_helper("zentrova-os-update", "status"))["busy"], "0")

    def test_unknown_verb(self):
        self.assertFailsWith(self.run_helper("zentrova-os-update", "upgrade"),
                             "unknown verb upgrade; use status, check or apply")


class Signer:
    """An Ed25519 key made with the real openssl: its public half as UPDATE_PUBKEY takes it."""

    def __init__(self, tmp):
        self.key = os.path.join(tmp, "signer-%d.pem" % len(os.listdir(tmp)))
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key], check=True, capture_output=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.public = base64.b64encode(der[-32:]).decode()

    def sign(self, data):
        message = self.key + ".msg"  # Ed25519 signs in one pass, so openssl wants a file, not a pipe
        with open(message, "wb") as f:
            f.write(data)
        return base64.b64encode(subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", self.key, "-rawin", "-in",
                                                message], check=True, capture_output=True).stdout).decode()


class InstallAgentHelper(HelperCase):
    def setUp(self):
        super().setUp()
        self.packaged = self.write("/usr/bin/ztv-agent", "packaged agent\n", 0o755)
        self.agent = os.path.join(self.root, "usr/local/lib/zentrova/ztv-agent")
        self.prev = self.agent + ".prev"
        self.signer = Signer(self.tmp)
        self.conf = self.write("/etc/zentrova/agent.conf", "WORKER_URL=x\nZTV_UPDATE_PUBKEY=\"%s\"\n" % self.signer.public)
        self.stage(b"new agent\n")

    def stage(self, data):
        self.staged = self.write("/var/lib/zentrova/update/ztv-agent.new", data.decode(), 0o755)
        self.digest = hashlib.sha256(data).hexdigest()
        self.signature = self.signer.sign(data)

    def content(self, path):
        with open(path) as f:
            return f.read()

    def install(self, path=None, digest=None, signature=None):
        return self.run_helper("zentrova-install-agent", "install", path or "/var/lib/zentrova/update/ztv-agent.new",
                               digest or self.digest, signature or self.signature)

    def run_helper(self, name, *args, **kw):
        # The helper compares the path it is given with its own staging path under the scratch root.
        args = [self.root + a if a.startswith("/var/") else a for a in args]
        return super().run_helper(name, *args, **kw)

    def assertInstalled(self, agent, prev):
        self.assertEqual(self.content(self.agent) if os.path.exists(self.agent) else None, agent)
        self.assertEqual(self.content(self.prev) if os.path.exists(self.prev) else None, prev)
        # The package's executable belongs to dpkg and is never touched.
        self.assertEqual(self.content(self.packaged), "packaged agent\n")

    def test_swap_rollback_commit(self):
        r = self.install()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertInstalled("new agent\n", None)
        self.assertEqual(os.stat(self.agent).st_mode & 0o777, 0o755)
        # The first self-update rolls back to the package's executable.
        self.assertEqual(self.run_helper("zentrova-install-agent", "rollback").returncode, 0)
        self.assertInstalled(None, None)
        self.assertFailsWith(self.run_helper("zentrova-install-agent", "rollback"), "no previous executable to restore")
        self.assertEqual(self.install().returncode, 0)
        self.assertEqual(self.run_helper("zentrova-install-agent", "commit").returncode, 0)
        self.stage(b"newer agent\n")
        self.assertEqual(self.install().returncode, 0)
        self.assertInstalled("newer agent\n", "new agent\n")
        self.assertEqual(self.run_helper("zentrova-install-agent", "rollback").returncode, 0)
        self.assertInstalled("new agent\n", None)
        self.assertEqual(self.install().returncode, 0)
        self.assertEqual(self.run_helper("zentrova-install-agent", "commit").returncode, 0)
        self.assertInstalled("newer agent\n", None)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.agent))), ["ztv-agent"])

    def test_refusals_leave_the_executable(self):
        other = Signer(self.tmp)
        elsewhere = self.write("/var/lib/zentrova/signed-elsewhere", "new agent\n")
        cases = [
            ({"digest": "0" * 64}, "sha256 mismatch"),
            ({"digest": self.digest.upper()}, "sha256 must be 64 lower-case hexadecimal digits"),
            ({"digest": "$(reboot)"}, "sha256 must be 64 lower-case hexadecimal digits"),
            ({"signature": other.sign(b"new agent\n")}, "signature verification failed"),
            ({"signature": self.signer.sign(self.digest.encode())}, "signature verification failed"),
            ({"signature": "A" * 87 + "="}, "signature must be 64 bytes in base64"),
            ({"path": "/etc/shadow"}, "refusing to install from"),
            ({"path": "/var/lib/zentrova/update/../update/ztv-agent.new"}, "refusing to install from"),
        ]
        for kw, message in cases:
            with self.subTest(kw=kw):
                r = self.install(**kw)
                self.assertNotEqual(r.returncode, 0)
                self.assertTrue(r.stderr.decode().startswith("error: " + message), r.stderr)
                self.assertInstalled(None, None)

        # The staged path swapped for a link (to the signed file, to a device) or a FIFO after the
        # agent's own checks: the helper never reads through it, never hangs, never fills the disk.
        os.remove(self.staged)
        for make, message in ((lambda: os.symlink(elsewhere, self.staged), "no staged executable at "),
                              (lambda: os.symlink("/dev/zero", self.staged), "no staged executable at "),
                              (lambda: os.mkfifo(self.staged), "sha256 mismatch")):
            with self.subTest(make=message):
                make()
                r = self.install()
                os.remove(self.staged)
                self.assertTrue(r.stderr.decode().startswith("error: " + message), r.stderr)
                self.assertInstalled(None, None)
        # Larger than 200 MiB (sparse, so the test writes nothing): refused after one byte too many.
        with open(self.staged, "wb") as f:
            f.truncate(200 * 1024 * 1024 + 1)
        self.assertFailsWith(self.install(), "the staged executable is larger than 209715200 bytes")
        self.stage(b"new agent\n")

        # The key counts only from a file that only root may change.
        os.chmod(self.conf, 0o666)
        self.assertFailsWith(self.install(), "no valid UPDATE_PUBKEY in the root-owned configuration (/etc/zentrova/agent.conf)")
        os.chmod(self.conf, 0o644)
        self.assertInstalled(None, None)

        # A copy cut short (a full disk, say) fails the digest check of the copy; nothing moves, and
        # the temporaries of a run that was killed are gone before the next install.
        os.makedirs(os.path.dirname(self.agent), exist_ok=True)
        stale = os.path.join(os.path.dirname(self.agent), ".ztv-agent.Ab12Cd")
        with open(stale, "w") as f:
            f.write("left by a killed run")
        self.fake("dd", 'exec /bin/dd "$@" count=3')
        self.assertFailsWith(self.install(), "sha256 mismatch")
        self.assertInstalled(None, None)
        self.assertEqual(os.listdir(os.path.dirname(self.agent)), [])


class DisplayAndDiagHelpers(HelperCase):
    def test_display_power(self):
        self.fake("vcgencmd")
        for verb, value in (("on", "1"), ("off", "0")):
            self.assertEqual(self.run_helper("zentrova-display", verb).returncode, 0)
            self.assertEqual(self.logged()[-1], ["vcgencmd", "display_power", value])
        self.assertFailsWith(self.run_helper("zentrova-display", "standby"), "unknown verb standby; use on or off")

    def test_display_power_with_cec(self):
        # A fake cec-ctl that knows the board's physical address and answers a message as the case says.
        # A message that went out is reported with its transmit time, a failed one also with its state.
        fake = ('case "$*" in\n'
                '  "-d "*/dev/cec0) printf "Driver Info:\\n\\tPhysical Address           : 1.0.0.0\\n" ;;\n'
                '  *) ANSWER ;;\n'
                'esac')
        sent = 'printf "Transmit from Playback Device 1 to TV (4 to 0):\\n\\tSequence: 1 Tx Timestamp: 9.5s\\n"'
        answers = (
            "exit 3",
            sent + '; printf "\\tTx, Not Acknowledged (4), Max Retries\\n"',
            ":",  # the adapter refused the request: cec-ctl says nothing and still exits 0
            "exec sleep 60",
        )
        send = ["cec-ctl", "-d", "DEV", "-s", "--playback", "--to", "0"]
        cases = (
            # verb, the TV's answer, has a CEC device, report, calls
            ("off", sent, True, "cec=standby", [send + ["--standby"], ["vcgencmd", "display_power", "0"]]),
            ("on", sent, True, "cec=on", [send + ["--image-view-on"], ["vcgencmd", "display_power", "1"],
                                           ["cec-ctl", "-d", "DEV"], send + ["--active-source", "phys-addr=1.0.0.0"]]),
            ("off", sent, False, "cec=none", [["vcgencmd", "display_power", "0"]]),
            ("on", sent, False, "cec=none", [["vcgencmd", "display_power", "1"]]),
        ) + tuple((verb, answer, True, "cec=unanswered", [send + [message], ["vcgencmd", "display_power", value]])
                  for answer in answers
                  for verb, message, value in (("off", "--standby", "0"), ("on", "--image-view-on", "1")))
        for verb, answer, device, report, calls in cases:
            with self.subTest(verb=verb, answer=answer, device=device):
                self.setUp()
                self.fake("vcgencmd")
                self.fake("cec-ctl", fake.replace("ANSWER", answer))
                if device:
                    self.write("/dev/cec0", "")
                r = self.run_helper("zentrova-display", verb, env={"ZENTROVA_CEC_SECONDS": "0.5"})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode().splitlines(), [report])
                dev = os.path.join(self.root, "dev", "cec0")
                self.assertEqual(self.logged(), [[dev if a == "DEV" else a for a in c] for c in calls])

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
