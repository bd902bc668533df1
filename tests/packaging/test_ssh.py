"""zentrova-ssh with the real ssh-keygen and a fake systemctl and sshd: portal keys marked and listed
with OpenSSH's fingerprints, hand-made keys left alone, refusals before anything changes."""
import os
import pwd
import subprocess
import unittest

from fakes import HelperCase

SYSTEMCTL = '''
case "$1" in
  is-enabled|is-active) [ -e "$ZENTROVA_TEST_ROOT/ssh-on" ] ;;
  enable) touch "$ZENTROVA_TEST_ROOT/ssh-on" ;;
  disable) rm -f "$ZENTROVA_TEST_ROOT/ssh-on" ;;
esac
'''


class SshHelper(HelperCase):
    def setUp(self):
        super().setUp()
        self.fake("systemctl", SYSTEMCTL)
        self.fake("sshd", 'printf "port 2222\\npasswordauthentication no\\n"')
        me = pwd.getpwuid(os.getuid())
        self.user = me.pw_name
        self.write("/etc/zentrova/ssh-user", self.user + "\n")
        self.auth = os.path.join(self.root, me.pw_dir.lstrip("/"), ".ssh", "authorized_keys")
        os.makedirs(os.path.dirname(self.auth))
        self.hand = self.keygen("ed25519", "owner@laptop")
        with open(self.auth, "w") as f:
            f.write(self.hand + "\n")

    def keygen(self, kind, comment, bits=None):
        path = os.path.join(self.tmp, "k%d" % len(os.listdir(self.tmp)))
        cmd = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", comment, "-f", path]
        if bits:
            cmd += ["-b", str(bits)]
        subprocess.run(cmd, check=True)
        with open(path + ".pub") as f:
            return f.read().strip()

    def fingerprint(self, key):
        out = subprocess.run(["ssh-keygen", "-lf", "-"], input=key.encode(), capture_output=True, check=True)
        return out.stdout.decode().split()[1]

    def status(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        return dict(l.split("=", 1) for l in lines if not l.startswith("key=")), [l[4:] for l in lines if l.startswith("key=")]

    def test_enable_list_remove(self):
        key = self.keygen("ecdsa", "ops  desk two", 384)
        values, keys = self.status(self.run_helper("zentrova-ssh", "enable", stdin="  " + key + "  \n"))
        self.assertEqual(values, {"enabled": "1", "active": "1", "keys": "2", "portal_keys": "1", "password_auth": "0",
                                  "user": self.user, "port": "2222", "features": "list,remove"})
        fp = self.fingerprint(key)
        self.assertEqual(keys, [fp + " ecdsa-sha2-nistp384 ops  desk two"])
        # The same key twice stays one entry.
        self.status(self.run_helper("zentrova-ssh", "enable", stdin=key + "\n"))
        with open(self.auth) as f:
            self.assertEqual(f.read(), self.hand + "\n# zentrova-portal\n" + key + "\n")
        self.assertEqual(os.stat(self.auth).st_mode & 0o777, 0o600)

        values, keys = self.status(self.run_helper("zentrova-ssh", "remove", stdin=fp + "\n"))
        self.assertEqual((values["portal_keys"], keys), ("0", []))
        with open(self.auth) as f:
            self.assertEqual(f.read(), self.hand + "\n")
        self.assertFailsWith(self.run_helper("zentrova-ssh", "remove", stdin=fp + "\n"),
                             "no portal key with fingerprint " + fp)

    def test_disable_drops_only_portal_keys(self):
        self.status(self.run_helper("zentrova-ssh", "enable", stdin=self.keygen("ed25519", "p") + "\n"))
        values, keys = self.status(self.run_helper("zentrova-ssh", "disable"))
        self.assertEqual((values["enabled"], values["portal_keys"], values["keys"], keys), ("0", "0", "1", []))
        with open(self.auth) as f:
            self.assertEqual(f.read(), self.hand + "\n")

    def test_refusals(self):
        ed = self.keygen("ed25519", "x")
        kind, b64 = ed.split()[:2]
        cases = [
            ("enable", "\n", "no public key given"),
            ("enable", "ssh-ed25519 " + "A" * 4100 + "\n", "the key must be a single line of at most 4096 characters"),
            ("enable", "ssh-dss AAAAB3Nza\n", "not an OpenSSH public key (ssh-ed25519, ecdsa or ssh-rsa)"),
            ("enable", kind + "  " + b64 + "\n", "not an OpenSSH public key (ssh-ed25519, ecdsa or ssh-rsa)"),
            ("enable", kind + " " + b64 + " $(touch /tmp/pwned)\x01\n", "the key must be a single line of at most 4096 characters"),
            ("enable", "ssh-rsa " + "A" * 255 + "\n", "ssh-rsa keys must be at least 2048 bits"),
            ("remove", "SHA256:" + "a" * 42 + "\n", "not a SHA256 key fingerprint"),
            ("remove", "SHA256:" + "a" * 42 + "=\n", "not a SHA256 key fingerprint"),
        ]
        for verb, stdin, message in cases:
            with self.subTest(stdin=stdin[:40]):
                self.assertFailsWith(self.run_helper("zentrova-ssh", verb, stdin=stdin), message)
        with open(self.auth) as f:
            self.assertEqual(f.read(), self.hand + "\n")
        self.assertFalse(os.path.exists("/tmp/pwned"))


if __name__ == "__main__":
    unittest.main()
