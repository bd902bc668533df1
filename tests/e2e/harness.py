"""Process harness of the end-to-end tests: starts demo-worker and the real ztv-agent on
127.0.0.1 with free ports (an agent whose port was taken in the meantime is started again on
another), collects their JSON log lines and speaks to the worker's admin API."""

import base64
import datetime
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

AGENT = os.environ.get("ZTV_AGENT", "")
WORKER = os.environ.get("ZTV_DEMO_WORKER", "")
WAIT = 15.0  # upper bound of every wait; a healthy run needs a fraction of it


LISTEN_ATTEMPTS = 5


def free_port():
    """A port that was free a moment ago; whoever binds it must cope with losing the race."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=5.0):
    """Returns (status, body bytes, headers); status 0 when nothing answered."""
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers
    except (urllib.error.URLError, ConnectionError, TimeoutError, socket.timeout):
        return 0, b"", {}


def rfc3339_seconds(stamp):
    """Unix seconds of an RFC 3339 stamp in UTC ("Z") with up to nine fraction digits."""
    main, _, frac = stamp.rstrip("Z").partition(".")
    t = datetime.datetime.strptime(main, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() + (float("0." + frac) if frac else 0.0)


def wait_until(fn, timeout=WAIT, interval=0.05, what="condition"):
    """Polls fn until it returns a true value and returns that value."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Process:
    """A child process whose standard output is read line by line into records."""

    def __init__(self, argv, env, name):
        self.name = name
        self.lines = []  # (monotonic arrival time, raw line)
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def records(self):
        """(arrival, record) of every line that is a JSON object."""
        out = []
        with self.cond:
            lines = list(self.lines)
        for t, line in lines:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if isinstance(rec, dict):
                out.append((t, rec))
        return out

    def find(self, msg, start=0, **match):
        """Records with this msg (and these key values), from record index start on."""
        return [(i, t, r) for i, (t, r) in enumerate(self.records()) if i >= start and r.get("msg") == msg
                and all(r.get(k) == v for k, v in match.items())]

    def wait_for(self, msg, start=0, timeout=WAIT, **match):
        """The first record with msg at or after index start: (index, arrival, record)."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                found = self.find(msg, start, **match)
                if found:
                    return found[0]
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("%s: no %r after record %d; log:\n%s" % (self.name, msg, start, self.dump()))
                self.cond.wait(min(left, 0.2))

    def count(self):
        return len(self.records())

    def dump(self):
        with self.cond:
            return "\n".join(line for _, line in self.lines[-400:])

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()
        return self.proc.returncode


class Worker(Process):
    def __init__(self, poll_interval=1, code_ttl=600):
        super().__init__([WORKER, "--listen", "127.0.0.1:0", "--poll-interval", str(poll_interval),
                          "--code-ttl", str(code_ttl)], dict(os.environ), "demo-worker")
        _, _, rec = self.wait_for("demo-worker listening")
        self.url = "http://" + rec["addr"]

    def admin(self, method, path, body=None):
        status, data, _ = http(method, self.url + "/admin/" + path, body)
        try:
            return status, json.loads(data) if data else None
        except ValueError:
            return status, data

    def ok(self, method, path, body=None):
        status, data = self.admin(method, path, body)
        if status != 200:
            raise AssertionError("admin %s %s: %d %r" % (method, path, status, data))
        return data

    def messages(self, device_id, type_=None):
        q = "messages?device_id=" + device_id + ("&type=" + type_ if type_ else "")
        return self.ok("GET", q)["messages"]


CHROMIUM = os.environ.get("ZTV_CHROMIUM", "/usr/bin/chromium")


class Chromium:
    """Headless Chromium with a temporary profile and DevTools on a port it picks itself."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="ztv-e2e-chromium-")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + self.profile, "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")

        def port():
            try:
                with open(port_file) as f:
                    return int(f.readline())
            except (OSError, ValueError):
                return 0
        self.url = "http://127.0.0.1:%d" % wait_until(port, timeout=60, what="chromium's DevTools port")

    def pages(self):
        status, body, _ = http("GET", self.url + "/json/list")
        return [t for t in json.loads(body) if t.get("type") == "page"] if status == 200 else []

    def stop(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait(10)
        shutil.rmtree(self.profile, ignore_errors=True)


def need_chromium():
    if not os.access(CHROMIUM, os.X_OK):
        raise unittest.SkipTest("chromium is not installed at " + CHROMIUM)


def agent_env(state_dir, listen, worker_url, scale="0.01", heartbeat="1s", extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZTV_")}
    env.update({
        "ZTV_DEV": "1",
        "ZTV_STATE_DIR": state_dir,
        "ZTV_LISTEN_ADDR": listen,
        "ZTV_WORKER_URL": worker_url,
        "ZTV_PORTAL_URL": worker_url,
        "ZTV_HEARTBEAT": heartbeat,
        "ZTV_HOSTNAME": "e2e-screen",
        # Nothing listens there: the tests do not depend on a kiosk browser.
        "ZTV_CDP_URL": "http://127.0.0.1:%d" % free_port(),
        "ZTV_TEST_TIME_SCALE": scale,
    })
    env.update(extra or {})
    return env


class Agent(Process):
    def __init__(self, env, args=()):
        self.listen = env["ZTV_LISTEN_ADDR"]
        super().__init__([AGENT] + list(args), env, "ztv-agent")

    def listening(self, timeout=WAIT):
        """Waits until the agent has opened its listener (true) or given up on the address (false)."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                if self.find("ztv-agent starting"):
                    return True
                if self.find("listen") and self.proc.poll() is not None:
                    return False
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError("%s never started listening; log:\n%s" % (self.name, self.dump()))
                self.cond.wait(min(left, 0.2))

    def view(self):
        status, data, _ = http("GET", "http://%s/api/view" % self.listen)
        return json.loads(data) if status == 200 else None


def check_log_lines(testcase, proc):
    """Every line is one JSON object whose first keys are time, level and msg."""
    with proc.cond:
        lines = [line for _, line in proc.lines]
    for line in lines:
        try:
            pairs = json.loads(line, object_pairs_hook=lambda p: p)
        except ValueError:
            testcase.fail("%s wrote a line that is not JSON: %r" % (proc.name, line))
        testcase.assertIsInstance(pairs, list, line)
        testcase.assertEqual([k for k, _ in pairs[:3]], ["time", "level", "msg"], line)
        testcase.assertIn(dict(pairs)["level"], ("INFO", "WARN", "ERROR"), line)


class E2E(unittest.TestCase):
    """Base of the tests: a temporary state directory, a worker, and helpers to start the agent."""

    time_scale = "0.01"
    poll_interval = 1

    @classmethod
    def setUpClass(cls):
        if not AGENT or not os.access(AGENT, os.X_OK):
            raise unittest.SkipTest("ZTV_AGENT does not name the ztv-agent executable")
        if not WORKER or not os.access(WORKER, os.X_OK):
            raise unittest.SkipTest("ZTV_DEMO_WORKER does not name the demo-worker executable")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ztv-e2e-")
        self.state = os.path.join(self.tmp, "state")
        self.worker = Worker(poll_interval=self.poll_interval)
        self.agents = []
        self.secrets = []

    def tearDown(self):
        # An agent still running is stopped with SIGTERM and must end with status 0, whatever
        # phase it is in (pairing, session, reconnecting).
        stopped = [(a, a.proc.poll() is None) for a in self.agents]
        agent_rcs = [(a, a.stop()) for a, running in stopped if running]
        worker_rc = self.worker.stop()
        try:
            if not self._outcome_ok():
                for p in self.agents + [self.worker]:
                    print("\n--- %s log ---\n%s" % (p.name, p.dump()))
            self.assertEqual(worker_rc, 0, "demo-worker stops cleanly on SIGTERM")
            for a, rc in agent_rcs:
                self.assertEqual(rc, 0, "%s stops with status 0 on SIGTERM" % a.name)
            for p in self.agents:
                check_log_lines(self, p)
            for secret in self.secrets:
                for p in self.agents + [self.worker]:
                    with p.cond:
                        leaked = [line for _, line in p.lines if secret in line]
                    self.assertEqual(leaked, [], "%s logged a device token" % p.name)
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def _outcome_ok(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return True
        return not any(t is self for t, _ in result.failures + result.errors)

    def start_agent(self, scale=None, extra=None, args=()):
        """Starts an agent on a free port and returns once it listens; when another process took
        the port in between, the agent exits with status 1 and is started again on another."""
        for _ in range(LISTEN_ATTEMPTS):
            env = agent_env(self.state, "127.0.0.1:%d" % free_port(), self.worker.url,
                            scale=scale or self.time_scale, extra=extra)
            agent = Agent(env, args)
            if agent.listening():
                self.agents.append(agent)
                return agent
            agent.stop()
        raise AssertionError("no free listen port after %d attempts" % LISTEN_ATTEMPTS)

    def device_file(self):
        return os.path.join(self.state, "device.json")

    def state_file(self):
        return os.path.join(self.state, "state.json")

    def pair(self, agent, start=0):
        """Claims the agent's current code and waits until its session is up; returns
        (device id, index of the "connected" record)."""
        _, _, issued = agent.wait_for("pairing code issued", start)
        device_id = self.worker.ok("POST", "claim", {"code": issued["code"]})["device_id"]
        i, _, _ = agent.wait_for("paired", start, device_id=device_id)
        with open(self.device_file()) as f:
            self.secrets.append(json.load(f)["token"])
        j, _, _ = agent.wait_for("connected", i, device_id=device_id)
        return device_id, j

    def send_command(self, device_id, type_, args=None):
        """Sends a command through the worker; returns its id."""
        command = {"type": type_} if args is None else {"type": type_, "args": args}
        return self.worker.ok("POST", "command", {"device_id": device_id, "command": command})["command_id"]

    def answer(self, device_id, command_id, timeout=60):
        """The first message that answers the command (a command result, a screenshot or logs):
        (arrival time at the worker in seconds, message)."""
        def find():
            for m in self.worker.messages(device_id):
                if isinstance(m["message"], dict) and m["message"].get("command_id") == command_id:
                    return rfc3339_seconds(m["at"]), m["message"]
            return None
        return wait_until(find, timeout=timeout, interval=0.1, what="the answer to command " + command_id)

    def command(self, device_id, type_, args=None, timeout=60):
        """Sends a command and returns the message that answers it."""
        return self.answer(device_id, self.send_command(device_id, type_, args), timeout)[1]

    def push(self, device_id, state):
        return self.worker.ok("POST", "desired_state", {"device_id": device_id, "state": state})


class DevTools:
    """A page's DevTools connection over a minimal WebSocket client (standard library only): one
    call at a time, events skipped."""

    def __init__(self, ws_url, timeout=20):
        u = urllib.parse.urlparse(ws_url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (u.path, u.hostname, u.port, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._chunk()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise AssertionError("DevTools refused the WebSocket: %r" % head[:200])
        self.last_id = 0

    def _chunk(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise AssertionError("DevTools closed the connection")
        return chunk

    def _exact(self, n):
        while len(self.buf) < n:
            self.buf += self._chunk()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, text):
        data, mask = text.encode(), os.urandom(4)
        n = len(data)
        size = bytes([0x80 | n]) if n < 126 else (bytes([0xfe]) + struct.pack("!H", n) if n < 65536
                                                  else bytes([0xff]) + struct.pack("!Q", n))
        self.sock.sendall(b"\x81" + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _message(self):
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7f
            if n == 126:
                n = struct.unpack("!H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._exact(8))[0]
            payload = self._exact(n)
            if b0 & 0x0f == 8:
                raise AssertionError("DevTools closed the WebSocket")
            if b0 & 0x0f in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    return json.loads(message)

    def call(self, method, params=None):
        self.last_id += 1
        self._send(json.dumps({"id": self.last_id, "method": method, "params": params or {}}))
        while True:
            m = self._message()
            if m.get("id") == self.last_id:
                if "error" in m:
                    raise AssertionError("%s: %s" % (method, m["error"]))
                return m["result"]

    def evaluate(self, expression, await_promise=False):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": await_promise})
        if "exceptionDetails" in r:
            raise AssertionError("%s: %s" % (expression[:60], r["exceptionDetails"]))
        return r["result"].get("value")

    def close(self):
        self.sock.close()
