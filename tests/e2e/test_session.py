"""The session of a paired agent against demo-worker: desired states into state.json and the view,
stale versions, unpairing by message and by a refused token, and reconnection after an outage."""

import datetime
import json
import os
import unittest

import harness

SCALE = 0.01  # harness.E2E.time_scale
MS = 1_000_000


def content(id_, type_, config):
    return {"id": id_, "name": id_.title(), "type": type_, "config": config}


def sample_state(version, name="Lobby"):
    later = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=12)).strftime("%H:%M")
    return {
        "version": version,
        "name": name,
        "content": {
            "default": content("welcome", "message", {"text": "Hello <b>", "size": "large"}),
            "schedules": [
                {"id": "s1", "name": "never now", "days": [], "start_time": later, "end_time": later,
                 "timezone": "", "priority": 9, "content": content("late", "message", {"text": "late"})},
                {"id": "s2", "name": "always", "days": [], "start_time": "00:00", "end_time": "23:59",
                 "timezone": "UTC", "priority": 1,
                 "content": content("poster", "image", {"url": "http://127.0.0.1:1/poster.png", "fit": "cover"})},
            ],
            "source": "default",
        },
        "settings": {"rotation": 90, "hide_cursor": True, "volume": 40},
    }


def read_ordered(path):
    with open(path) as f:
        text = f.read()
    return text, json.loads(text, object_pairs_hook=lambda p: p)


class Session(harness.E2E):

    def logged_versions(self, agent):
        return [r["version"] for _, _, r in agent.find("desired state")]

    def view_with(self, agent, key, value):
        return harness.wait_until(lambda: (lambda v: v if v and v.get(key) == value else None)(agent.view()),
                                  what="view %s = %r" % (key, value))

    def test_desired_state_reaches_state_json_and_the_view(self):
        agent = self.start_agent()
        device_id, _ = self.pair(agent)
        sent = sample_state(5)
        self.push(device_id, sent)
        agent.wait_for("desired state", version=5)

        path = self.state_file()
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(path + ".tmp"))
        text, pairs = read_ordered(path)
        self.assertEqual([k for k, _ in pairs], ["version", "content", "settings", "name", "updated_at"])
        stored = json.loads(text)
        self.assertEqual(stored["version"], 5)
        self.assertEqual(stored["content"], sent["content"])
        self.assertEqual(stored["settings"], sent["settings"])
        self.assertNotIn("\n", text)

        view = self.view_with(agent, "version", 5)
        self.assertEqual(view["mode"], "content")
        self.assertEqual(view["name"], "Lobby")
        self.assertEqual(view["source"], "schedule:always")
        self.assertEqual(view["content"]["id"], "poster")
        self.assertEqual(view["content"]["config"], {"url": "http://127.0.0.1:1/poster.png", "fit": "cover"})
        self.assertEqual(view["settings"]["rotation"], 90)
        self.assertIs(view["settings"]["hide_cursor"], True)

        # Without schedules the default shows; website credentials stay out of the view.
        website = {"url": "http://127.0.0.1:1/board", "auth": {"username": "u", "password": "s3cret-pw"}}
        self.push(device_id, {"version": 6, "content": {"default": content("board", "website", website),
                                                         "schedules": [], "source": "fallback"},
                              "settings": {}})
        agent.wait_for("desired state", version=6)
        view = self.view_with(agent, "version", 6)
        self.assertEqual(view["source"], "fallback")
        self.assertEqual(view["content"]["config"], {"url": "http://127.0.0.1:1/board"})
        self.assertEqual(view["name"], "Lobby", "a state without a name keeps the stored one")
        status, raw, _ = harness.http("GET", "http://%s/api/view" % agent.listen)
        self.assertNotIn(b"s3cret-pw", raw)

    def test_stored_state_is_shown_after_a_restart_before_any_contact(self):
        agent = self.start_agent()
        device_id, _ = self.pair(agent)
        self.push(device_id, sample_state(5))
        agent.wait_for("desired state", version=5)
        self.assertEqual(agent.stop(), 0)

        # The control plane now refuses every session: what shows comes from state.json alone.
        self.worker.ok("POST", "mode", {"connect_status": 503})
        again = self.start_agent()
        view = self.view_with(again, "version", 5)
        self.assertEqual(view["mode"], "content")
        self.assertEqual(view["name"], "Lobby")
        self.assertEqual(view["source"], "schedule:always")
        self.assertEqual(view["content"]["id"], "poster")
        self.assertIs(view["online"], False)
        again.wait_for("connection lost; reconnecting")
        self.assertEqual(again.find("connected"), [])

    def test_stale_and_repeated_versions_are_ignored(self):
        agent = self.start_agent()
        device_id, _ = self.pair(agent)
        for version, name in [(5, "five"), (4, "four"), (5, "five again"), (6, "six")]:
            self.push(device_id, sample_state(version, name))
        agent.wait_for("desired state", version=6)
        # Messages are handled in order, so 4 and the second 5 have been dropped by now.
        self.assertEqual(self.logged_versions(agent), [5, 6])
        with open(self.state_file()) as f:
            stored = json.load(f)
        self.assertEqual((stored["version"], stored["name"]), (6, "six"))
        self.assertEqual(self.view_with(agent, "version", 6)["name"], "six")

    def assert_back_to_pairing(self, agent, start, old_code, reason):
        i, _, rec = agent.wait_for("device unpaired; returning to pairing screen", start)
        self.assertEqual(rec["level"], "WARN")
        self.assertEqual(rec["reason"], reason)
        _, _, issued = agent.wait_for("pairing code issued", i)
        self.assertNotEqual(issued["code"], old_code)
        self.assertFalse(os.path.exists(self.device_file()))
        text, pairs = read_ordered(self.state_file())
        self.assertEqual([k for k, _ in pairs], ["version", "content", "settings", "updated_at"])
        stored = json.loads(text)
        self.assertEqual(stored["version"], 0, "no desired state, so the next pairing's first state is taken")
        self.assertEqual(stored["content"], {"default": None, "schedules": [], "source": "none"})
        self.assertEqual(stored["settings"], {})
        view = self.view_with(agent, "code", issued["code"])
        self.assertEqual(view["mode"], "pairing")
        self.assertNotIn("content", view)
        self.assertEqual(view["version"], 0)
        self.assertEqual(view["name"], "e2e-screen", "the old display name went with the pairing")
        return issued

    def test_unpaired_message_returns_to_pairing(self):
        agent = self.start_agent()
        _, _, issued = agent.wait_for("pairing code issued")
        device_id, j = self.pair(agent)
        top = 2 ** 63 - 1  # no version is above it: only a store that starts over can take the next one
        self.push(device_id, sample_state(top))
        k, _, _ = agent.wait_for("desired state", j, version=top)
        self.assertEqual(self.worker.ok("POST", "unpair", {"device_id": device_id})["delivered"], 1)
        issued = self.assert_back_to_pairing(agent, k, issued["code"], "unpaired by the control plane")
        self.assertEqual(agent.find("connection lost; reconnecting", k), [], "no retry with the old token")

        # A new pairing numbers its states from 1 again, and they are shown.
        new_id = self.worker.ok("POST", "claim", {"code": issued["code"]})["device_id"]
        agent.wait_for("connected", k, device_id=new_id)
        with open(self.device_file()) as f:
            self.secrets.append(json.load(f)["token"])
        self.push(new_id, sample_state(1, name="Hall"))
        agent.wait_for("desired state", k, version=1)
        view = self.view_with(agent, "version", 1)
        self.assertEqual(view["name"], "Hall")

    def test_refused_token_returns_to_pairing(self):
        agent = self.start_agent()
        _, _, issued = agent.wait_for("pairing code issued")
        device_id, j = self.pair(agent)
        self.push(device_id, sample_state(2))
        k, _, _ = agent.wait_for("desired state", j, version=2)
        self.worker.ok("POST", "revoke", {"device_id": device_id, "disconnect": True})
        agent.wait_for("connection lost; reconnecting", k)
        self.assert_back_to_pairing(agent, k, issued["code"], "device token rejected")
        devices = self.worker.ok("GET", "devices")["devices"]
        self.assertGreaterEqual([d for d in devices if d["device_id"] == device_id][0]["rejected"], 1)

    def test_reconnect_delays_grow_during_an_outage_and_start_short_again(self):
        agent = self.start_agent()
        device_id, j = self.pair(agent)
        self.worker.ok("POST", "outage", {"ms": 2500})
        first, _, _ = agent.wait_for("connection lost; reconnecting", j)
        back, _, _ = agent.wait_for("connected", first, timeout=20, device_id=device_id)
        delays = [r["in"] for i, _, r in agent.find("connection lost; reconnecting", first) if i < back]
        self.assertGreaterEqual(len(delays), 4, delays)
        base = 1000 * MS * SCALE
        for n, got in enumerate(delays):
            jitter = max(base / 2, 5000 * MS * SCALE)
            self.assertGreaterEqual(got, base - MS, "delay %d: %s" % (n, delays))
            self.assertLessEqual(got, base + jitter + MS, "delay %d: %s" % (n, delays))
            if base < 60000 * MS * SCALE:
                base *= 2
        view = self.view_with(agent, "online", True)
        self.assertEqual(view["mode"], "idle")

        # A working session resets the back-off: the next loss waits the first delay again.
        self.worker.ok("POST", "disconnect", {"device_id": device_id})
        _, _, again = agent.wait_for("connection lost; reconnecting", back)
        self.assertLessEqual(again["in"], 1000 * MS * SCALE + 5000 * MS * SCALE + MS)
        agent.wait_for("connected", back + 1, device_id=device_id)


if __name__ == "__main__":
    unittest.main()
