"""The kiosk session script against fake X tools: it starts the window manager that gives the browser
the whole screen, and runs whichever browser the image has (chromium on Debian, chromium-browser on
Raspberry Pi OS). Only the fakes and a few core tools are on PATH, so the machine's own browser is
never found."""
import os
import subprocess

from fakes import REPO, HelperCase

SESSION = os.path.join(REPO, "packaging", "kiosk", "zentrova-kiosk-session")


class KioskSession(HelperCase):
    def run_session(self, browsers):
        for tool in ("basename", "sleep"):
            os.symlink("/bin/" + tool if os.path.exists("/bin/" + tool) else "/usr/bin/" + tool,
                       os.path.join(self.bin, tool))
        self.fake("xset")
        # The window manager stays running beside the browser; the fake only records its start.
        self.fake("matchbox-window-manager")
        for b in browsers:
            self.fake(b)
        env = {"PATH": self.bin, "CALLS": self.calls, "LC_ALL": "C.UTF-8"}
        return subprocess.run(["/bin/bash", SESSION], env=env, capture_output=True, text=True, timeout=30)

    def test_window_manager_and_browser(self):
        cases = [
            # installed browsers               the one the session runs
            (["chromium"], "chromium"),
            (["chromium-browser"], "chromium-browser"),
            (["chromium", "chromium-browser"], "chromium"),
        ]
        for browsers, expected in cases:
            with self.subTest(browsers=browsers):
                self.setUp()
                r = self.run_session(browsers)
                self.assertEqual(r.returncode, 0, r.stderr)
                calls = self.logged()
                wm = [c for c in calls if c[0] == "matchbox-window-manager"]
                self.assertEqual(wm, [["matchbox-window-manager", "-use_titlebar", "no", "-kbdconfig", "/dev/null"]])
                ran = [c for c in calls if c[0].startswith("chromium")]
                self.assertEqual(len(ran), 1, calls)
                self.assertEqual(ran[0][0], expected)
                for flag in ("--kiosk", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=9222"):
                    self.assertIn(flag, ran[0])
                self.assertEqual(ran[0][-1], "http://127.0.0.1:8091/")

    def test_no_browser_is_a_clear_failure(self):
        r = self.run_session([])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("neither chromium nor chromium-browser is installed", r.stderr)
