"""Startup of the real agent: the version argument, a taken listen address, the start line,
and a stop signal while pairing."""

import os
import signal
import socket
import subprocess
import time
import unittest

import harness


class Startup(harness.E2E):

    def test_version_argument_prints_and_creates_nothing(self):
        state = os.path.join(self.tmp, "never-made")
        env = harness.agent_env(state, "127.0.0.1:%d" % harness.free_port(), self.worker.url)
        out = subprocess.run([harness.AGENT, "version"], env=env, capture_output=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertEqual(out.stdout, b"0.2.12\n")
        self.assertFalse(os.path.exists(state), "the version argument must not create the state directory")

    def test_taken_listen_address_exits_1(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            port = s.getsockname()[1]
            env = harness.agent_env(self.state, "127.0.0.1:%d" % port, self.worker.url)
            agent = harness.Agent(env)
            self.agents.append(agent)
            self.assertEqual(agent.proc.wait(15), 1)
        agent.reader.join(5)
        _, _, rec = agent.wait_for("listen", timeout=1)
        self.assertEqual(rec["level"], "ERROR")
        self.assertEqual(rec["addr"], "127.0.0.1:%d" % port)
        self.assertTrue(rec.get("err"))
        self.assertEqual(agent.find("ztv-agent starting"), [])

    def test_start_line_then_pairing_and_sigterm_exits_0_quickly(self):
        agent = self.start_agent()
        _, _, start = agent.wait_for("ztv-agent starting")
        self.assertEqual(start["level"], "INFO")
        self.assertEqual(list(start)[3:], ["version", "worker", "local", "model", "dev"])
        self.assertEqual(start["version"], "0.2.12")
        self.assertEqual(start["worker"], self.worker.url)
        self.assertEqual(start["local"], agent.listen)
        self.assertIs(start["dev"], True)
        self.assertTrue(os.path.isdir(self.state))
        self.assertEqual(os.stat(self.state).st_mode & 0o777, 0o750)
        agent.wait_for("pairing code issued")

        began = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        code = agent.proc.wait(10)
        self.assertEqual(code, 0)
        self.assertLess(time.monotonic() - began, 4.0, "a stop while pairing must not wait out the poll or shutdown")

    def test_bad_update_key_is_logged_and_the_agent_runs_on(self):
        agent = self.start_agent(extra={"ZTV_UPDATE_PUBKEY": "bm90IGEga2V5"})  # base64, but 9 bytes
        _, _, rec = agent.wait_for("update config")
        self.assertEqual(rec["level"], "ERROR")
        self.assertEqual(rec["err"], "UPDATE_PUBKEY is not a base64 ed25519 public key")
        agent.wait_for("ztv-agent starting")
        agent.wait_for("pairing code issued")

    def test_update_key_only_in_the_environment_refuses_updates_at_start(self):
        # The install helper trusts only the root-owned configuration files for the key: with the
        # key in the environment alone, every install would fail after a whole download.
        key = "A" * 43 + "="
        agent = self.start_agent(extra={"ZTV_DEV": "0", "ZTV_UPDATE_PUBKEY": key})
        _, _, rec = agent.wait_for("update public key not in the root-owned configuration; agent updates refused")
        self.assertEqual(rec["level"], "WARN")
        self.assertEqual(rec["file"], "/etc/zentrova/agent.conf")
        agent.wait_for("pairing code issued")


if __name__ == "__main__":
    unittest.main()
