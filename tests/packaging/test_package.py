"""The amd64 package: built by scripts/package from the executable under test, installed into a scratch
root with dpkg (maintainer scripts run outside a chroot, on that root), purged and installed again."""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from fakes import REPO

AGENT = os.environ.get("ZTV_AGENT", os.path.join(REPO, "build", "src", "agent", "ztv-agent"))
HELPERS = ["zentrova-wifi", "zentrova-ssh", "zentrova-os-update", "zentrova-diag", "zentrova-install-agent",
           "zentrova-display"]


def dpkg(root, *args):
    return subprocess.run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                           "--force-not-root", "--log=/dev/null", *args], capture_output=True, text=True, timeout=120)


@unittest.skipUnless(shutil.which("dpkg-deb") and os.path.exists(AGENT), "needs dpkg-deb and a built agent")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ztv-package-")
        out = subprocess.run([os.path.join(REPO, "scripts", "package"), "--binary", AGENT, "--out", cls.tmp],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + out.stdout + out.stderr)
        [cls.deb] = [os.path.join(cls.tmp, f) for f in os.listdir(cls.tmp) if f.endswith(".deb")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def scratch(self):
        root = tempfile.mkdtemp(prefix="root-", dir=self.tmp)
        os.makedirs(os.path.join(root, "var/lib/dpkg/info"))
        os.makedirs(os.path.join(root, "var/lib/dpkg/updates"))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        return root

    def install(self, root):
        r = dpkg(root, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_metadata(self):
        info = subprocess.run(["dpkg-deb", "-f", self.deb], capture_output=True, text=True, check=True).stdout
        self.assertIn("Architecture: amd64", info)
        depends = [l for l in info.splitlines() if l.startswith("Depends:")][0]
        for lib in ("libc6", "libcurl4", "libssl3", "libstdc++6", "sudo"):
            self.assertIn(lib, depends)
        # The kiosk: either name of the browser, and the window manager that makes it fill the screen.
        for kiosk in ("chromium | chromium-browser", "xinit", "xauth", "matchbox-window-manager", "nftables"):
            self.assertIn(kiosk, depends)
        conffiles = subprocess.run(["dpkg-deb", "-I", self.deb, "conffiles"], capture_output=True, text=True,
                                   check=True).stdout.split()
        self.assertEqual(conffiles, ["/etc/sudoers.d/zentrova", "/etc/apt/apt.conf.d/90zentrova-no-periodic-upgrades"])
        recommends = [l for l in info.splitlines() if l.startswith("Recommends:")][0]
        self.assertIn("openssh-server", recommends)
        # The TV's standby over HDMI-CEC: useful where the board has CEC, never required.
        self.assertIn("v4l-utils", recommends)
        self.assertNotIn("v4l-utils", depends)
        self.assertNotIn("unattended-upgrades", info)

    def test_files_modes_owners(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.lstrip(".")] = (mode, owner)
        expected = {
            "/usr/bin/ztv-agent": "-rwxr-xr-x",
            "/etc/sudoers.d/zentrova": "-r--r-----",
            "/usr/share/ztv-agent/agent.conf": "-rw-r--r--",
            "/etc/apt/apt.conf.d/90zentrova-no-periodic-upgrades": "-rw-r--r--",
            "/lib/systemd/system/ztv-agent.service": "-rw-r--r--",
            "/lib/systemd/system/zentrova-kiosk.service": "-rw-r--r--",
            "/usr/lib/zentrova/zentrova-kiosk": "-rwxr-xr-x",
            "/usr/lib/zentrova/ztv-agent-start": "-rwxr-xr-x",
            "/lib/systemd/system/zentrova-devtools-guard.service": "-rw-r--r--",
            "/usr/lib/zentrova/zentrova-devtools.nft": "-rw-r--r--",
        }
        expected.update({"/usr/lib/zentrova/helpers/" + h: "-rwxr-xr-x" for h in HELPERS})
        for path, mode in expected.items():
            self.assertEqual(entries.get(path), (mode, "root/root"), path)
        for path, (mode, _owner) in entries.items():
            self.assertNotEqual(mode[8], "w", "world-writable: " + path)
        # The administrator's configuration is no package file at all, so no upgrade ever asks about it.
        self.assertNotIn("/etc/zentrova/agent.conf", entries)

    def test_install_purge_reinstall(self):
        root = self.scratch()
        image_helper = os.path.join(root, "usr/local/bin/zentrova-display")
        os.makedirs(os.path.dirname(image_helper))
        with open(image_helper, "w") as f:
            f.write("#!/bin/sh\n# the image's own display helper\n")
        conf = os.path.join(root, "etc/zentrova/agent.conf")
        self_updated = os.path.join(root, "usr/local/lib/zentrova/ztv-agent")
        for _ in range(2):
            os.makedirs(os.path.dirname(self_updated))
            with open(self_updated, "w") as f:
                f.write("#!/bin/sh\nexit 1\n")  # a self-update that does not even answer "version"
            self.install(root)
            self.assertFalse(os.path.exists(self_updated))
            with open(conf) as f:
                self.assertIn("#WORKER_URL=", f.read())
            with open(conf, "w") as f:
                f.write("WORKER_URL=https://example.test\n")
            self.install(root)  # configuring again changes nothing, the administrator's file included
            with open(conf) as f:
                self.assertEqual(f.read(), "WORKER_URL=https://example.test\n")
            state = os.stat(os.path.join(root, "var/lib/zentrova"))
            self.assertEqual(stat.S_IMODE(state.st_mode), 0o750)
            for h in HELPERS:
                link = os.path.join(root, "usr/local/bin", h)
                if h == "zentrova-display":
                    self.assertFalse(os.path.islink(link), "the image's helper was replaced")
                else:
                    self.assertEqual(os.readlink(link), "/usr/lib/zentrova/helpers/" + h)
            with open(os.path.join(root, "var/lib/zentrova/state.json"), "w") as f:
                f.write("{}")
            r = dpkg(root, "--purge", "ztv-agent")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertFalse(os.path.exists(os.path.join(root, "var/lib/zentrova")))
            self.assertFalse(os.path.exists(os.path.join(root, "usr/local/bin/zentrova-wifi")))
            self.assertTrue(os.path.exists(image_helper))
            self.assertFalse(os.path.exists(os.path.join(root, "etc/sudoers.d/zentrova")))
            self.assertFalse(os.path.exists(conf))
            self.assertFalse(os.path.exists(os.path.dirname(self_updated)))

    def test_the_agent_unit_lets_sudo_and_the_helpers_work(self):
        # For a service with User=, each of these makes systemd set NoNewPrivileges (then sudo never
        # becomes root) or gives the service a mount namespace that the root helpers share.
        breaks_helpers = {
            "NoNewPrivileges", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectClock",
            "ProtectHostname", "RestrictAddressFamilies", "RestrictNamespaces", "RestrictRealtime",
            "RestrictSUIDSGID", "LockPersonality", "MemoryDenyWriteExecute", "SystemCallFilter",
            "SystemCallArchitectures", "ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices",
            "ProtectControlGroups", "ProtectProc", "ReadOnlyPaths", "InaccessiblePaths", "TemporaryFileSystem",
            "CapabilityBoundingSet", "PrivateUsers", "DynamicUser",
        }
        with open(os.path.join(REPO, "packaging/systemd/ztv-agent.service")) as f:
            keys = {l.split("=", 1)[0].strip() for l in f if "=" in l and not l.lstrip().startswith("#")}
        self.assertEqual(keys & breaks_helpers, set())
        self.assertIn("UMask", keys)

    def test_only_the_agent_changes_its_oom_score_and_only_down(self):
        scores = {}
        for name in os.listdir(os.path.join(REPO, "packaging/systemd")):
            with open(os.path.join(REPO, "packaging/systemd", name)) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key == "OOMScoreAdjust":
                        scores[name] = int(value)
        self.assertEqual(list(scores), ["ztv-agent.service"])
        self.assertLess(scores["ztv-agent.service"], 0)

    def test_units_and_sudoers_are_accepted(self):
        root = self.scratch()
        self.install(root)
        units = [os.path.join(root, "lib/systemd/system", u) for u in
                 ("ztv-agent.service", "zentrova-kiosk.service", "zentrova-devtools-guard.service",
                  "zentrova-os-update.service", "zentrova-os-update.timer")]
        # Verified against this machine's systemd, where only the package's own programs are missing.
        r = subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True)
        own = re.compile(r"Command /usr/(bin/ztv-agent|lib/zentrova/[a-z/-]+%s) is not executable" %
                         ("" if shutil.which("nft") else "|sbin/nft"))
        problems = [l for l in (r.stdout + r.stderr).splitlines() if l.strip() and not own.search(l)]
        self.assertEqual(problems, [])
        r = subprocess.run(["visudo", "-cf", os.path.join(root, "etc/sudoers.d/zentrova")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(root, "etc/sudoers.d/zentrova")) as f:
            rules = f.read()
        self.assertNotIn("*", rules.replace("# ", ""))
        self.assertIn("/bin/systemctl restart zentrova-kiosk.service", rules)


if __name__ == "__main__":
    unittest.main()
