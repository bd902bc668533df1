"""zentrova-ssh with the real ssh-keygen and a fake systemctl and sshd: portal keys marked and listed
with OpenSSH's fingerprints, hand-made keys left alone, refusals before anything changes."""
import os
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
# setpriv as the account would be run: the test has one user only, so the options are dropped, but
# the helper's own writes must not need root (the fixture's files belong to the test's user).
SETPRIV = '''
while [ $# -gt 0 ]; do case $1 in --) shift; break ;; --*) shift ;; *) break ;; esac; done
exec "$@"
'''
# What "sudo -l -U" says: pi has a rule of its own (as on many board images), nobody else has any.
SUDO = '''
[ "$1 $2 $3" = "-n -l -U" ] || exit 1
case $4 in
  pi) printf 'User pi may run the following commands on screen:\n    (ALL) NOPASSWD: ALL\n' ;;
  *) printf 'User %s is not allowed to run sudo on screen.\n' "$4" ;;
esac
'''
PASSWD = """root:x:0:0:root:/root:/bin/bash
zentrova:x:998:998:Zentrova screen agent:/var/lib/zentrova:/usr/sbin/nologin
zentrova-support:x:1001:1001::/home/zentrova-support:/bin/bash
admin1:x:1002:1002::/home/admin1:/bin/bash
wheeler:x:1003:10::/home/wheeler:/bin/bash
pi:x:1000:1000::/home/pi:/bin/bash
ops:x:1004:1004::/home/ops:/bin/bash
"""
GROUP = """root:x:0:
wheel:x:10:
sudo:x:27:admin1
zentrova:x:998:
pi:x:1000:
zentrova-support:x:1001:
admin1:x:1002:
ops:x:1004:
"""


class SshHelper(HelperCase):
    def setUp(self):
        super().setUp()
        self.fake("systemctl", SYSTEMCTL)
        self.fake("sshd", 'printf "port 2222\\npasswordauthentication no\\n"')
        self.fake("setpriv", SETPRIV)
        self.fake("sudo", SUDO)
        self.write("/etc/passwd", PASSWD)
        self.write("/etc/group", GROUP)
        self.user = "zentrova-support"
        self.auth = self.auth_of(self.user)
        os.makedirs(os.path.dirname(self.auth))
        self.hand = self.keygen("ed25519", "owner@laptop")
        with open(self.auth, "w") as f:
            f.write(self.hand + "\n")

    def auth_of(self, user):
        return os.path.join(self.root, "home", user, ".ssh", "authorized_keys")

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

    def test_a_second_different_key_is_added(self):
        first, second = self.keygen("ed25519", "first"), self.keygen("ed25519", "second")
        self.status(self.run_helper("zentrova-ssh", "enable", stdin=first + "\n"))
        values, keys = self.status(self.run_helper("zentrova-ssh", "enable", stdin=second + "\n"))
        self.assertEqual((values["portal_keys"], values["keys"]), ("2", "3"))
        self.assertEqual([k.split()[0] for k in keys], [self.fingerprint(first), self.fingerprint(second)])
        with open(self.auth) as f:
            self.assertEqual(f.read(), self.hand + "\n# zentrova-portal\n" + first + "\n# zentrova-portal\n" + second + "\n")

    def test_only_accounts_that_cannot_become_root(self):
        key = self.keygen("ed25519", "attacker")
        cases = [
            ("root", "refusing the login account root: keys for it could reach root or the agent"),
            ("zentrova", "refusing the login account zentrova: keys for it could reach root or the agent"),
            ("admin1", "refusing the login account admin1: it is in an administrators' group (root sudo admin wheel)"),
            ("wheeler", "refusing the login account wheeler: it is in an administrators' group (root sudo admin wheel)"),
            ("pi", "refusing the login account pi: sudo lets it run commands"),
            ("ghost", "login account ghost does not exist"),
            ("../root", 'refusing the login account "../root": not a plain account name'),
        ]
        for user, message in cases:
            with self.subTest(user=user):
                self.write("/etc/zentrova/ssh-user", user + "\n", 0o644)
                for verb in ("enable", "status"):
                    self.assertFailsWith(self.run_helper("zentrova-ssh", verb, stdin=key + "\n"), message)
        self.assertFalse(os.path.exists(os.path.join(self.root, "ssh-on")))
        for home in ("root", "home/admin1", "home/pi", "home/wheeler", "var/lib/zentrova"):
            self.assertFalse(os.path.exists(os.path.join(self.root, home, ".ssh")), home)
        # An operator's choice is taken only from a file that only root may change.
        path = self.write("/etc/zentrova/ssh-user", "ops\n", 0o664)
        self.assertFailsWith(self.run_helper("zentrova-ssh", "status"), path + " must be a file that only root can change")
        os.chmod(path, 0o644)
        values, _ = self.status(self.run_helper("zentrova-ssh", "enable", stdin=key + "\n"))
        self.assertEqual(values["user"], "ops")
        with open(self.auth_of("ops")) as f:
            self.assertEqual(f.read(), "# zentrova-portal\n" + key + "\n")
        self.assertEqual(os.stat(os.path.dirname(self.auth_of("ops"))).st_mode & 0o777, 0o700)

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
