"""Pairing of the real agent against demo-worker: the pairing screen and its QR code, the claim,
the identity file, the first session messages, expired codes and failing requests."""

import json
import os
import shutil
import struct
import subprocess
import time
import unittest

import harness


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


class Pairing(harness.E2E):

    def test_pairing_screen_shows_the_code_and_its_qr_image(self):
        agent = self.start_agent(extra={"ZTV_DISPLAY_NAME": "Lobby"})
        _, _, issued = agent.wait_for("pairing code issued")
        code = issued["code"]
        self.assertEqual(list(issued)[3:], ["code", "expires"])

        view = harness.wait_until(lambda: (lambda v: v if v and v.get("code") == code else None)(agent.view()),
                                  what="the code in the view")
        self.assertEqual(view["mode"], "pairing")
        self.assertIs(view["online"], True)
        self.assertEqual(view["agent"], "0.2.12")
        self.assertEqual(view["name"], "e2e-screen")
        self.assertEqual(view["qr_url"], self.worker.url + "/displays/pair?code=" + code.upper())
        self.assertNotIn("content", view)

        status, png, headers = harness.http("GET", "http://%s/qr.png" % agent.listen)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/png")
        self.assertEqual(png_size(png), (320, 320))
        if shutil.which("zbarimg") is None:
            self.skipTest("zbarimg is not installed (scripts/setup installs zbar-tools)")
        path = os.path.join(self.tmp, "qr.png")
        with open(path, "wb") as f:
            f.write(png)
        out = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.decode().strip(), view["qr_url"])

        # What the agent asked the worker for: all five members, in order, empty ones included.
        codes = self.worker.ok("GET", "codes")["codes"]
        self.assertEqual([c["code"] for c in codes], [code])
        request = codes[0]["request"]
        self.assertEqual(list(request), ["agent_version", "display_name", "enroll_token", "group_id", "hardware"])
        self.assertEqual(request["agent_version"], "0.2.12")
        self.assertEqual(request["display_name"], "Lobby")
        self.assertEqual(request["enroll_token"], "")
        self.assertEqual(list(request["hardware"]), ["model", "serial", "arch", "memory_mb", "storage"])

    def test_claim_writes_identity_and_opens_a_session(self):
        agent = self.start_agent()
        _, _, issued = agent.wait_for("pairing code issued")
        device_id = self.worker.ok("POST", "claim", {"code": issued["code"]})["device_id"]
        i, _, _ = agent.wait_for("paired", device_id=device_id)

        path = self.device_file()
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            text = f.read()
        ident = json.loads(text)
        self.assertEqual(list(ident), ["device_id", "token", "worker_url", "paired_at"])
        self.assertEqual(ident["device_id"], device_id)
        self.assertEqual(ident["worker_url"], self.worker.url)
        self.assertTrue(ident["paired_at"].endswith("Z"), ident["paired_at"])
        self.assertTrue(ident["token"])
        self.secrets.append(ident["token"])
        self.assertTrue(text.startswith('{\n  "device_id": '), text[:30])
        self.assertFalse(text.endswith("\n"))
        self.assertFalse(os.path.exists(path + ".tmp"))

        agent.wait_for("connected", i, device_id=device_id)
        view = harness.wait_until(lambda: (lambda v: v if v and v["mode"] != "pairing" else None)(agent.view()),
                                  what="the view to leave pairing")
        self.assertEqual(view["mode"], "idle")
        self.assertNotIn("code", view)

        msgs = harness.wait_until(lambda: (lambda m: m if len(m) >= 2 else None)(self.worker.messages(device_id)),
                                  what="hello and a heartbeat")
        hello, beat = msgs[0]["message"], msgs[1]["message"]
        self.assertEqual(hello["type"], "hello", "the first message of a session is the hello")
        self.assertEqual(list(hello), ["type", "agent_version", "telemetry", "player"])
        self.assertEqual(hello["agent_version"], "0.2.12")
        self.assertIn("ssh_enabled", hello["telemetry"])
        self.assertIn("state", hello["player"])
        self.assertEqual(beat["type"], "heartbeat")
        self.assertEqual(list(beat), ["type", "agent_version", "telemetry", "player"])
        gap = harness.rfc3339_seconds(msgs[1]["at"]) - harness.rfc3339_seconds(msgs[0]["at"])
        self.assertGreater(gap, 0.5, "the first heartbeat comes one interval (1 s) after the hello")

    def test_expired_code_is_replaced_at_once(self):
        # Unscaled waits: the 5 s pause after a failed attempt must not follow an expired code.
        agent = self.start_agent(scale="1")
        _, _, first = agent.wait_for("pairing code issued")
        self.worker.ok("POST", "expire", {"code": first["code"]})
        i, expired_at, _ = agent.wait_for("pairing code expired; requesting a new one")
        _, issued_at, second = agent.wait_for("pairing code issued", i)
        self.assertNotEqual(second["code"], first["code"])
        self.assertLess(issued_at - expired_at, 3.0)
        self.assertEqual(agent.find("pairing failed; retrying"), [])
        harness.wait_until(lambda: (agent.view() or {}).get("code") == second["code"], what="the new code on screen")

    def test_failed_requests_show_offline_and_pairing_goes_on(self):
        self.worker.ok("POST", "mode", {"pair_status": 500})
        agent = self.start_agent()
        _, _, failed = agent.wait_for("pairing failed; retrying")
        self.assertEqual(failed["level"], "WARN")
        self.assertIn("pair: HTTP 500", failed["err"])
        view = harness.wait_until(agent.view, what="the view")
        self.assertEqual(view["mode"], "pairing")
        self.assertIs(view["online"], False)
        self.assertNotIn("code", view)

        self.worker.ok("POST", "mode", {"pair_status": 0})
        i, _, issued = agent.wait_for("pairing code issued")
        code = issued["code"]
        harness.wait_until(lambda: (agent.view() or {}).get("online") is True, what="online again")

        self.worker.ok("POST", "mode", {"poll_status": 503})
        _, _, poll = agent.wait_for("poll", i)
        self.assertEqual(poll["level"], "WARN")
        self.assertIn("poll: HTTP 503", poll["err"])
        view = harness.wait_until(lambda: (lambda v: v if v and v["online"] is False else None)(agent.view()),
                                  what="the offline mark")
        self.assertEqual(view["code"], code, "a failed poll keeps the code")
        self.worker.ok("POST", "mode", {"poll_status": 0})
        view = harness.wait_until(lambda: (lambda v: v if v and v["online"] is True else None)(agent.view()),
                                  what="online after the poll answers again")
        self.assertEqual(view["code"], code)


class HugePollInterval(harness.E2E):
    """A control plane that asks for a poll interval of billions of seconds: the agent clamps it
    (no overflow, no polling without pause) and still stops cleanly."""

    def check_no_polling(self, interval):
        self.worker.stop()
        self.worker = harness.Worker(poll_interval=interval)
        # Every poll fails and so leaves a "poll" warning: a busy loop would write many.
        self.worker.ok("POST", "mode", {"poll_status": 500})
        agent = self.start_agent()
        agent.wait_for("pairing code issued")
        time.sleep(1.0)
        self.assertEqual(agent.find("poll"), [], "the agent polled without waiting")
        self.assertIsNone(agent.proc.poll(), "the agent is still running")

    def test_nine_billion_seconds(self):
        self.check_no_polling(9223372036)

    def test_the_largest_64_bit_integer(self):
        self.check_no_polling(9223372036854775807)


if __name__ == "__main__":
    unittest.main()
