"""Remote commands end to end: each command type sent through demo-worker to a real agent
(development mode, so system actions are logged instead of run) and answered exactly as the
control plane expects: result members in ascending name order, the managers' status records,
the counted messages, answers before the actions they announce, a real PNG from a real headless
Chromium, and a diagnostics bundle with planted secrets masked."""

import base64
import json
import os
import stat
import struct
import subprocess
import time
import unittest

import harness


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def fake_program(directory, name, output):
    """A program on the agent's search path that prints output and succeeds."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat <<'EOF'\n%sEOF\n" % output)
    os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)


class Commands(harness.E2E):

    def result(self, device_id, type_, args=None, status="completed"):
        """Sends a command, checks the answer is a command result with this status whose members
        are in ascending name order, and returns the result object."""
        answer = self.command(device_id, type_, args)
        self.assertEqual(answer["type"], "command_result", answer)
        self.assertEqual(answer["status"], status, answer)
        result = answer["result"]
        self.assertEqual(list(result), sorted(result), "members in ascending name order: %s" % compact(result))
        return result

    def view_identify(self, agent):
        view = agent.view()
        return view.get("identify", "") if view else None

    def test_every_command_answers_as_the_control_plane_expects(self):
        harness.need_chromium()
        chromium = harness.Chromium()
        self.addCleanup(chromium.stop)
        # A public key that is not one leaves the agent without an updater.
        agent = self.start_agent(extra={"ZTV_CDP_URL": chromium.url, "ZTV_UPDATE_PUBKEY": "bm90IGEga2V5"})
        device_id, _ = self.pair(agent)

        # Commands overlap: these are all sent before the first answer is read.
        sent = {t: self.send_command(device_id, t, a) for t, a in [
            ("wifi.scan", None), ("wifi.status", None), ("os.status", None), ("ssh.status", None),
            ("shutdown", None), ("update_agent", {"url": "http://127.0.0.1:1/agent"})]}
        answers = {t: self.answer(device_id, cid)[1] for t, cid in sent.items()}
        for t, a in answers.items():
            self.assertEqual(a["type"], "command_result", t)
        scan = answers["wifi.scan"]
        self.assertEqual(scan["status"], "completed")
        self.assertEqual(list(scan["result"]), ["message", "networks"])
        self.assertEqual(scan["result"]["message"], "3 networks found")
        self.assertEqual([n["ssid"] for n in scan["result"]["networks"]], ["Office", "Guest", "OpenCafe"])
        self.assertEqual(compact(answers["wifi.status"]["result"]),
                         '{"status":{"connected":false,"state":"disconnected","ethernet":true}}')
        self.assertEqual(list(answers["os.status"]["result"]), ["status"])
        self.assertEqual(answers["os.status"]["result"]["status"]["pending"], 3)
        ssh = answers["ssh.status"]["result"]["status"]
        self.assertEqual(list(ssh)[:7], ["enabled", "active", "keys", "portal_keys", "password_auth", "user", "port"])
        self.assertEqual((answers["shutdown"]["status"], compact(answers["shutdown"]["result"])),
                         ("failed", '{"error":"unknown command shutdown"}'))
        self.assertEqual((answers["update_agent"]["status"], compact(answers["update_agent"]["result"])),
                         ("failed", '{"error":"updates not configured"}'))

        self.assertEqual(self.result(device_id, "refresh"), {"message": "page reloaded"})

        # Wi-Fi: the password reaches the manager and nothing else.
        psk = "correct-horse-battery-staple"
        self.secrets.append(psk)
        joined = self.result(device_id, "wifi.connect", {"ssid": "Office", "psk": psk, "hidden": False})
        self.assertEqual(compact(joined), '{"message":"joined Office","status":{"connected":true,"ssid":"Office",'
                                          '"ip":"192.0.2.10","rssi_dbm":-52,"state":"connected","ethernet":false}}')
        self.assertEqual(self.result(device_id, "wifi.forget", {"ssid": "Office"}), {"message": "forgot Office"})
        # Arguments of the wrong type leave the value empty; the manager refuses it.
        self.assertEqual(self.result(device_id, "wifi.connect", {"ssid": 7, "psk": psk}, "failed"),
                         {"error": "ssid must be 1 to 32 characters"})
        self.assertEqual(self.result(device_id, "wifi.forget", "not an object", "failed"),
                         {"error": "ssid must be 1 to 32 characters"})

        # SSH: the fingerprint is the one ssh-keygen prints for the key.
        key_file = os.path.join(self.tmp, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e@test", "-f", key_file],
                       check=True, timeout=30)
        with open(key_file + ".pub") as f:
            public_key = f.read().strip()
        printed = subprocess.run(["ssh-keygen", "-lf", key_file + ".pub"], check=True, capture_output=True,
                                 text=True, timeout=30).stdout.split()[1]
        enabled = self.result(device_id, "ssh.enable", {"public_key": public_key})
        self.assertEqual(enabled["message"], "ssh enabled for " + enabled["status"]["user"])
        self.assertTrue(enabled["status"]["enabled"])
        self.assertEqual([k["fingerprint"] for k in enabled["status"]["portal_key_list"]], [printed])
        removed = self.result(device_id, "ssh.remove", {"fingerprint": printed})
        self.assertEqual((removed["message"], removed["status"]["keys"]), ("ssh key removed", 0))
        self.assertEqual(self.result(device_id, "ssh.remove", {"fingerprint": printed}, "failed"),
                         {"error": "no portal key with fingerprint " + printed})
        disabled = self.result(device_id, "ssh.disable")
        self.assertEqual((disabled["message"], disabled["status"]["enabled"]), ("ssh disabled", False))

        # OS updates: three pending in development mode; applying them leaves a reboot required,
        # and "if_needed" has the device reboot 1 s after the answer.
        checked = self.result(device_id, "os.check")
        self.assertEqual((checked["message"], checked["status"]["pending"]), ("3 updates pending", 3))
        mark = agent.count()
        cid = self.send_command(device_id, "os.apply", {"reboot": "if_needed"})
        answered, answer = self.answer(device_id, cid)
        applied = answer["result"]
        self.assertEqual(list(applied), ["message", "rebooting", "status"])
        self.assertEqual((applied["message"], applied["rebooting"]), ("3 updates applied; rebooting", True))
        self.assertTrue(applied["status"]["reboot_required"])
        _, _, rebooted = agent.wait_for("dev: would run", mark, cmd="sudo -n /bin/systemctl reboot")
        # The worker notes the answer a little after the agent sent it: allow for that delay.
        self.assertGreaterEqual(harness.rfc3339_seconds(rebooted["time"]) - answered, 0.8)
        self.assertFalse(self.result(device_id, "os.status")["status"]["reboot_required"])
        again = self.result(device_id, "os.apply")
        self.assertEqual((again["message"], again["rebooting"]), ("0 updates applied", False))

        # The answer goes out first; the action follows (500 ms later for a reboot).
        for type_, message, cmd, pause in [
                ("restart_player", "player restarting", "sudo -n /bin/systemctl restart zentrova-kiosk.service", 0),
                ("reboot", "device rebooting", "sudo -n /bin/systemctl reboot", 0.5)]:
            mark = agent.count()
            cid = self.send_command(device_id, type_)
            answered, answer = self.answer(device_id, cid)
            self.assertEqual((answer["status"], answer["result"]), ("completed", {"message": message}))
            _, _, began = agent.wait_for("command", mark, id=cid)
            _, _, acted = agent.wait_for("dev: would run", mark, cmd=cmd)
            acted_at = harness.rfc3339_seconds(acted["time"])
            if pause:
                self.assertLess(answered, acted_at, type_)
            # By the agent's own clock (log times are whole milliseconds): the pause follows the
            # answer, which follows the command's start.
            self.assertGreaterEqual(acted_at - harness.rfc3339_seconds(began["time"]), pause - 0.002, type_)

        # A screenshot is its own message, carrying the browser's PNG, and no command result.
        cid = self.send_command(device_id, "screenshot")
        _, shot = self.answer(device_id, cid)
        self.assertEqual(shot["type"], "screenshot")
        png = base64.b64decode(shot["png_base64"], validate=True)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertGreater(width * height, 0)
        self.assertEqual([m for m in self.worker.messages(device_id, "command_result")
                          if m["message"].get("command_id") == cid], [])

        # Identify: the name shows at once and goes 10 s after the command that set it, so a second
        # identify's name is cleared early by the first timer.
        first = time.monotonic()
        self.assertEqual(self.result(device_id, "identify", {"name": "Front desk"}), {"message": "showing name for 10s"})
        self.assertEqual(self.view_identify(agent), "Front desk")
        time.sleep(3)
        second = time.monotonic()
        # Arguments that are not an object leave the name empty: the display name shows.
        self.assertEqual(self.result(device_id, "identify", ["x"]), {"message": "showing name for 10s"})
        self.assertEqual(self.view_identify(agent), "e2e-screen")
        harness.wait_until(lambda: self.view_identify(agent) == "", timeout=15, what="the identify overlay to clear")
        cleared = time.monotonic()
        self.assertGreater(cleared - first, 9)
        self.assertLess(cleared - second, 9)

    def test_without_a_browser_the_player_commands_fail_with_the_error(self):
        agent = self.start_agent()  # its DevTools address has nobody listening
        device_id, _ = self.pair(agent)
        for type_ in ("screenshot", "refresh"):
            error = self.result(device_id, type_, status="failed")["error"]
            self.assertIn("127.0.0.1", error, type_)

        # Any "reboot" argument but "if_needed" leaves the required reboot to the operator.
        self.assertEqual(self.result(device_id, "os.check")["status"]["pending"], 3)
        mark = agent.count()
        applied = self.result(device_id, "os.apply", {"reboot": "now"})
        self.assertEqual((applied["message"], applied["rebooting"]), ("3 updates applied; reboot required", False))
        time.sleep(1.5)
        self.assertEqual(agent.find("dev: would run", mark), [])

    def test_a_fresh_agent_counts_its_updates_and_overlays_leave_room_for_a_reboot(self):
        agent = self.start_agent()
        device_id, _ = self.pair(agent)
        # Nothing has read the OS status yet: the count before the run is read just before it.
        applied = self.result(device_id, "os.apply")
        self.assertEqual((applied["message"], applied["rebooting"]), ("3 updates applied; reboot required", False))

        # Eight overlays, all still showing for 10 s, hold no command slot: a reboot still runs.
        for i in range(8):
            self.assertEqual(self.result(device_id, "identify", {"name": "screen %d" % i}),
                             {"message": "showing name for 10s"})
        self.assertEqual(self.view_identify(agent), "screen 7")
        mark = agent.count()
        self.assertEqual(self.result(device_id, "reboot"), {"message": "device rebooting"})
        agent.wait_for("dev: would run", mark, cmd="sudo -n /bin/systemctl reboot")

    def test_diagnostics_bundle_masks_planted_secrets(self):
        tools = os.path.join(self.tmp, "tools")
        os.makedirs(tools)
        psk, token, bearer = "hunter2-wifi-passphrase", "a1b2c3d4e5f6g7h8", "eyJhbGciOiJIUzI1NiJ9.e30.sig"
        self.secrets += [psk, token, bearer]
        # nmcli answers both of its sections with the same text: a PSK among connection settings.
        fake_program(tools, "nmcli", "wlan0:wifi:connected:Office\n802-11-wireless-security.psk:%s\n" % psk)
        fake_program(tools, "ss", "State Recv-Q\nexport API_TOKEN=%s\nAuthorization: Bearer %s\n" % (token, bearer))
        # Common forms of secrets in what tools and files print, each with a secret of its own.
        planted = {
            "json-psk": '{"ssid": "Office", "psk": "%s"}',
            "interfaces": "    wpa-psk %s",
            "url": "proxy=https://admin:%s@proxy.lan:3128/",
            "query": "GET /feed?access_token=%s&page=2",
            "cookie": "> Cookie: session=%s",
            "token-scheme": "-H 'Authorization: Token %s'",
            "digest": 'Authorization: Digest username="bob", response="%s"',
            "pem": "-----BEGIN OPENSSH PRIVATE KEY-----\n%s\nAAAABG5vbmUAAAAEbm9uZQ==\n-----END OPENSSH PRIVATE KEY-----",
            "pass": "smtp_pass=%s",
            "pwd": "mysql pwd: %s",
            "unit": "Environment=ZTV_TOKEN=%s",
            "before-name": "wifi: psk=%s",
        }
        forms = {name: "Planted%s%d" % (name.replace("-", ""), i) for i, name in enumerate(planted)}
        self.secrets += list(forms.values())
        # Bytes that are not UTF-8: a tool's stray byte and a file name of bytes FF FE in the state
        # directory. The bundle still reaches the control plane, each such byte a U+FFFD.
        with open(os.path.join(tools, "free"), "w") as f:
            f.write("#!/bin/sh\nprintf 'Mem: \\377 total\\n'\ncat <<'EOF'\n%sEOF\n"
                    % "".join(planted[name] % forms[name] + "\n" for name in planted))
        os.chmod(os.path.join(tools, "free"), stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        os.makedirs(self.state, mode=0o750)
        open(os.path.join(os.fsencode(self.state), b"\xff\xfe"), "w").close()
        agent = self.start_agent(extra={"PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")})
        device_id, _ = self.pair(agent)

        answer = self.command(device_id, "diagnostics", timeout=150)
        self.assertEqual(answer["type"], "logs")
        bundle = answer["logs"]
        self.assertTrue(bundle.startswith("Zentrova diagnostics\ncollected: "), bundle[:200])
        self.assertIn("\n== network devices ==\nwlan0:wifi:connected:Office\n"
                      "802-11-wireless-security.psk:<redacted>\n", bundle)
        self.assertIn("\nexport API_TOKEN=<redacted>\nAuthorization: Bearer <redacted>\n", bundle)
        for secret in [psk, token, bearer] + list(forms.values()):
            self.assertNotIn(secret, bundle)
        self.assertIn("\n== memory ==\nMem: \ufffd total\n{\"ssid\": \"Office\", \"psk\": \"<redacted>\"}\n    wpa-psk <redacted>\n", bundle)
        titles = [line[3:-3] for line in bundle.splitlines() if line.startswith("== ") and line.endswith(" ==")]
        self.assertEqual(titles[:15], [
            "os-release", "kernel", "uptime and load", "addresses", "routes", "resolv.conf", "network devices",
            "active connections", "services", "listening sockets", "disk", "memory",
            "cpu temperature (millidegrees)", "throttling", "state directory (names only)"])
        extras = titles[15:-1]
        self.assertEqual(extras, sorted(extras))
        self.assertTrue({"capabilities", "player"} <= set(extras), titles)
        # No diagnostics helper is installed here: its section says so after the readiness wait
        # (shortened by the test time scale).
        self.assertTrue(bundle.endswith("\n== privileged sections ==\nnot available: the zentrova-diag helper is "
                                        "missing (image before 0.2.11) or not usable yet\n"), bundle[-300:])
        self.assertIn("device.json", bundle)
        self.assertIn("\n== memory ==\nMem: \ufffd total\n", bundle)
        self.assertIn(" \ufffd\ufffd\n", bundle)
        self.assertEqual([m for m in self.worker.messages(device_id, "command_result")
                          if m["message"].get("command_id") == answer["command_id"]], [])


if __name__ == "__main__":
    unittest.main()
