"""Status reporting end to end: the hello and heartbeats the demo control plane receives carry the
board's real measurements and the capability flags (true in development mode, false outside it on
a machine without the helper programs)."""

import os
import unittest

import harness

HELPERS = ["/usr/local/bin/zentrova-wifi", "/usr/local/bin/zentrova-ssh", "/usr/local/bin/zentrova-os-update"]


class Status(harness.E2E):

    def telemetry_of(self, device_id, kind, at_least=1):
        msgs = harness.wait_until(lambda: (lambda m: m if len(m) >= at_least else None)(
            self.worker.messages(device_id, kind)), what="%d %s message(s)" % (at_least, kind))
        return [m["message"]["telemetry"] for m in msgs]

    def assert_measured(self, t):
        self.assertGreater(t["mem_total_mb"], 0)
        self.assertGreater(t["mem_used_mb"], 0)
        self.assertGreater(t["uptime_s"], 0)
        self.assertGreater(t["disk_total_gb"], 0)

    def test_development_mode_reports_measurements_and_every_capability(self):
        agent = self.start_agent()
        device_id, _ = self.pair(agent)
        hello = self.telemetry_of(device_id, "hello")[0]
        self.assert_measured(hello)
        for flag in ("wifi_capable", "ssh_capable", "os_update_capable"):
            self.assertIs(hello[flag], True, flag)
        beats = self.telemetry_of(device_id, "heartbeat", at_least=2)
        self.assert_measured(beats[-1])
        self.assertIs(beats[-1]["ssh_capable"], True)
        # The second reading measures the CPU since the first one.
        self.assertGreaterEqual(beats[-1]["cpu_percent"], 0)
        self.assertLessEqual(beats[-1]["cpu_percent"], 100)

    def test_without_helpers_outside_development_mode_nothing_is_capable(self):
        if any(os.path.exists(h) for h in HELPERS):
            self.skipTest("helper programs are installed on this machine")
        agent = self.start_agent(extra={"ZTV_DEV": "0"})
        device_id, _ = self.pair(agent)
        hello = self.telemetry_of(device_id, "hello")[0]
        self.assert_measured(hello)
        beats = self.telemetry_of(device_id, "heartbeat", at_least=2)
        for t in (hello, beats[-1]):
            for flag in ("wifi_capable", "ssh_capable", "os_update_capable"):
                self.assertIs(t.get(flag, False), False, flag)
        # Without the helper files no availability check is ever started.
        self.assertEqual(agent.find("wifi helper not usable yet; will retry"), [])


if __name__ == "__main__":
    unittest.main()
