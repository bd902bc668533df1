"""Crash safety of the state files: the real agent is killed with SIGKILL at random moments, a few
hundred times, while desired states stream in from demo-worker and now and then a pairing writes
device.json; after every kill state.json and device.json are each absent or whole and loadable."""

import json
import os
import random
import selectors
import signal
import subprocess
import threading
import time
import unittest

import harness

RUNS = 250
PAIRING_EVERY = 25  # every so many runs the agent starts without an identity and pairs again
SETTLED_EVERY = 3   # every so many runs the kill waits for the session, so that it meets state writes


def wait_for_line(proc, needle, timeout):
    """Reads the agent's output until a line contains needle (true) or the time is up (false)."""
    end = time.monotonic() + timeout
    buf = b""
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while time.monotonic() < end:
            if not sel.select(end - time.monotonic()):
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                return False
            buf += chunk
            if needle in buf:
                return True
            buf = buf[-len(needle):]
    return False


class CrashSafety(harness.E2E):

    def setUp(self):
        super().setUp()
        self.device_id = None
        self.lock = threading.Lock()
        self.quit = threading.Event()
        self.pushed = 0

    def stream_states(self):
        """Pushes ever newer desired states, each big enough that writing it takes a moment."""
        filler = "x" * 20000
        version = 1
        while not self.quit.is_set():
            with self.lock:
                device_id = self.device_id
            if device_id:
                state = {"version": version, "name": "crash %d" % version,
                         "content": {"default": {"id": "m%d" % version, "name": "M", "type": "message",
                                                 "config": {"text": filler}},
                                     "schedules": [], "source": "default"},
                         "settings": {"hide_cursor": version % 2 == 0}}
                status, _ = self.worker.admin("POST", "desired_state", {"device_id": device_id, "state": state})
                if status == 200:
                    version += 1
                    self.pushed = version
            time.sleep(0.005)

    def claim_codes(self):
        """Claims every pending code at once, as an operator would, and follows the new device."""
        while not self.quit.is_set():
            status, data = self.worker.admin("GET", "codes")
            for c in (data or {}).get("codes", []) if status == 200 else []:
                status, claimed = self.worker.admin("POST", "claim", {"code": c["code"]})
                if status == 200:
                    with self.lock:
                        self.device_id = claimed["device_id"]
            time.sleep(0.02)

    def check_files(self, run):
        path = self.state_file()
        if os.path.exists(path):
            with open(path, "rb") as f:
                raw = f.read()
            try:
                stored = json.loads(raw)
            except ValueError:
                self.fail("run %d: state.json is not whole: %d bytes %r" % (run, len(raw), raw[:80]))
            self.assertEqual(list(stored)[:3], ["version", "content", "settings"], "run %d" % run)
            self.assertIn("updated_at", stored, "run %d" % run)
        path = self.device_file()
        if os.path.exists(path):
            with open(path, "rb") as f:
                raw = f.read()
            try:
                ident = json.loads(raw)
            except ValueError:
                self.fail("run %d: device.json is not whole: %d bytes %r" % (run, len(raw), raw[:80]))
            self.assertTrue(ident.get("device_id") and ident.get("token"), "run %d: %r" % (run, ident))
            with self.lock:
                if ident["token"] not in self.secrets:
                    self.secrets.append(ident["token"])

    def kill_during_pairing(self, proc, run, rng):
        """Waits until the kill can meet the identity write: that comes one poll interval (1 s) after
        the code is issued, however long a loaded machine takes to start the agent. Every other
        pairing run waits for the write itself, so that some pairings surely get that far."""
        if not wait_for_line(proc, b'"msg":"pairing code issued"', 10.0):
            return
        if run % (2 * PAIRING_EVERY) == 0 and wait_for_line(proc, b'"msg":"paired"', 10.0):
            time.sleep(rng.uniform(0.0, 0.05))
        else:
            time.sleep(rng.uniform(0.8, 1.4))

    def stored_version(self):
        try:
            with open(self.state_file()) as f:
                return json.load(f)["version"]
        except (OSError, ValueError, KeyError):
            return None

    def test_state_files_survive_kill_9_at_any_moment(self):
        workers = [threading.Thread(target=self.stream_states, daemon=True),
                   threading.Thread(target=self.claim_codes, daemon=True)]
        for t in workers:
            t.start()
        rng = random.Random(os.environ.get("ZTV_CRASH_SEED") or time.time_ns())
        versions, pairings = set(), 0
        try:
            for run in range(RUNS):
                pairing = run % PAIRING_EVERY == 0
                if pairing and os.path.exists(self.device_file()):
                    os.remove(self.device_file())
                env = harness.agent_env(self.state, "127.0.0.1:%d" % harness.free_port(), self.worker.url)
                proc = subprocess.Popen([harness.AGENT], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                if pairing:
                    self.kill_during_pairing(proc, run, rng)
                elif run % SETTLED_EVERY == 0 and wait_for_line(proc, b'"msg":"connected"', 5.0):
                    time.sleep(rng.uniform(0.0, 0.15))  # states stream in and are written now
                else:
                    time.sleep(rng.uniform(0.0, 0.3))  # anywhere from start to the first states
                proc.send_signal(signal.SIGKILL)
                proc.wait(10)
                proc.stdout.close()
                self.check_files(run)
                versions.add(self.stored_version())
                pairings += pairing and os.path.exists(self.device_file())
        finally:
            self.quit.set()
            for t in workers:
                t.join(5)
        # The kills must have met the writes: many different states reached the disk, and some
        # pairings got as far as the identity file.
        self.assertGreater(len(versions), RUNS // 10, "only %d versions were ever stored" % len(versions))
        self.assertGreater(pairings, 0)

        # An agent started on what the kills left, with no control plane to answer it, shows the
        # stored state and, when the identity file is there, uses it instead of pairing.
        last = self.stored_version()
        env = harness.agent_env(self.state, "127.0.0.1:%d" % harness.free_port(),
                                "http://127.0.0.1:%d" % harness.free_port())
        agent = harness.Agent(env)
        self.agents.append(agent)
        self.assertTrue(agent.listening())
        if last is not None:
            harness.wait_until(lambda: (agent.view() or {}).get("version") == last, what="version %s" % last)
        if os.path.exists(self.device_file()):
            agent.wait_for("connection lost; reconnecting")
            self.assertEqual(agent.find("pairing code issued"), [])

if __name__ == "__main__":
    unittest.main()
