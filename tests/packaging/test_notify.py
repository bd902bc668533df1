"""The real agent under systemd's notify protocol, with the test playing systemd: READY=1 once it
listens, WATCHDOG=1 at a third of the interval while it is alive, none while it is frozen, and
STOPPING=1 on SIGTERM."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from fakes import REPO

AGENT = os.environ.get("ZTV_AGENT", os.path.join(REPO, "build", "src", "agent", "ztv-agent"))


@unittest.skipUnless(os.path.exists(AGENT), "needs a built agent")
class Notify(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ztv-notify-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        path = os.path.join(self.tmp, "notify")
        self.sock.bind(path)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "ZTV_DEV": "1",
            "ZTV_STATE_DIR": os.path.join(self.tmp, "state"),
            "ZTV_LISTEN_ADDR": "127.0.0.1:0",
            "ZTV_WORKER_URL": "http://127.0.0.1:9",
            "ZTV_CDP_URL": "http://127.0.0.1:9",
            "NOTIFY_SOCKET": path,
            "WATCHDOG_USEC": "600000",
        }
        self.agent = subprocess.Popen([AGENT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)

    def stop(self):
        if self.agent.poll() is None:
            self.agent.send_signal(signal.SIGCONT)
            self.agent.kill()
        self.agent.wait()

    def messages(self, seconds):
        got, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                got.append(self.sock.recv(256).decode())
            except socket.timeout:
                pass
        return got

    def test_ready_pets_and_stopping(self):
        self.sock.settimeout(30)
        self.assertEqual(self.sock.recv(256).decode(), "READY=1")
        pets = self.messages(2.0)
        self.assertGreaterEqual(len(pets), 4, pets)  # every 200 ms; generous for a loaded machine
        self.assertEqual(set(pets), {"WATCHDOG=1"})

        # A frozen agent pets nothing, so systemd would restart it.
        self.agent.send_signal(signal.SIGSTOP)
        self.messages(0.3)  # a pet already on its way
        self.assertEqual(self.messages(1.5), [])
        self.agent.send_signal(signal.SIGCONT)
        self.assertIn("WATCHDOG=1", self.messages(2.0))

        self.agent.send_signal(signal.SIGTERM)
        self.assertIn("STOPPING=1", self.messages(3.0))
        self.assertEqual(self.agent.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
