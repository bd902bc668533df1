"""Self-update with real processes: a second agent executable with another version, signed with
openssl pkeyutl (Ed25519, a key made here), served with its manifest from a local HTTP server.
The running agent (development mode) installs it; the test plays the service manager and starts
the installed executable; its starts are counted, a session confirms it, and one that never
connects is rolled back on its fourth start with exit status 3. Spoilt updates install nothing."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import threading
import unittest

import harness

OLD, NEW = b"0.2.12", b"0.2.99"  # same length: the version text is patched in place


class Files:
    """What a local HTTP server answers, by path: (status, headers, body, declared length)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}

    def set(self, path, body=b"", status=200, headers=None, declared=None):
        with self.lock:
            self.routes[path] = (status, headers or {}, body, declared)

    def get(self, path):
        with self.lock:
            return self.routes.get(path)


def serve(files):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            route = files.get(self.path)
            if route is None:
                route = (404, {}, b"missing", None)
            status, headers, body, declared = route
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(declared if declared is not None else len(body)))
            if declared is not None:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            if declared is not None:
                self.close_connection = True

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=30)


class Signer:
    """An Ed25519 key made with openssl; signs files as the release tooling does."""

    def __init__(self, directory, name):
        self.pem = os.path.join(directory, name + ".pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.pem)
        der = subprocess.run(["openssl", "pkey", "-in", self.pem, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True, timeout=30).stdout
        self.public = base64.b64encode(der[-32:]).decode()

    def sign(self, data):
        src = self.pem + ".msg"
        sig = self.pem + ".sig"
        with open(src, "wb") as f:
            f.write(data)
        openssl("pkeyutl", "-sign", "-inkey", self.pem, "-rawin", "-in", src, "-out", sig)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()


def snapshot(*dirs):
    """Every file under the directories with its content."""
    out = {}
    for d in dirs:
        for root, _, names in os.walk(d):
            for n in names:
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    out[p] = f.read()
    return out


class SelfUpdate(harness.E2E):

    def setUp(self):
        super().setUp()
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        self.bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin_dir)
        self.exe = os.path.join(self.bin_dir, "ztv-agent")
        # Without its debug information the executable is a fraction of the size to serve,
        # hash and sign, and runs just the same.
        if shutil.which("strip"):
            subprocess.run(["strip", "--strip-debug", "-o", self.exe, harness.AGENT], check=True, timeout=60)
        else:
            shutil.copy2(harness.AGENT, self.exe)
        with open(self.exe, "rb") as f:
            self.old_bytes = f.read()
        # The executable holds its version text exactly once; another version is that text patched.
        self.assertEqual(self.old_bytes.count(OLD + b"\0"), 1)
        self.new_bytes = self.old_bytes.replace(OLD + b"\0", NEW + b"\0")
        self.signer = Signer(self.tmp, "release")
        self.files = Files()
        self.server = serve(self.files)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.files.set("/ztv-agent", self.new_bytes)
        self.manifest = {
            "version": NEW.decode(),
            "url": self.base + "/ztv-agent",
            "sha256": hashlib.sha256(self.new_bytes).hexdigest(),
            "signature": self.signer.sign(self.new_bytes),
        }
        self.files.set("/manifest.json", json.dumps(self.manifest).encode())

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        super().tearDown()

    # ---- helpers

    def start(self, worker_url=None, manifest_url=False):
        """Starts the executable at self.exe, as the service manager would. Only with manifest_url
        is a manifest configured, so that no update loop installs anything behind a test's back."""
        extra = {"ZTV_UPDATE_PUBKEY": self.signer.public}
        if manifest_url:
            extra["ZTV_UPDATE_URL"] = self.base + "/manifest.json"
        env = harness.agent_env(self.state, "127.0.0.1:%d" % harness.free_port(), worker_url or self.worker.url,
                                scale=self.time_scale, extra=extra)
        name = "ztv-agent %s" % self.version_of(self.exe)
        saved = harness.AGENT
        harness.AGENT = self.exe
        try:
            agent = harness.Agent(env)
        finally:
            harness.AGENT = saved
        agent.name = name
        self.agents.append(agent)
        return agent

    def version_of(self, path):
        out = subprocess.run([path, "version"], capture_output=True, timeout=10, env={"PATH": "/usr/bin:/bin"})
        return out.stdout.decode().strip()

    def pending(self):
        try:
            with open(os.path.join(self.state, "update-pending")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def install(self, device_id, args):
        """Has the running agent install through the command; returns (ok, error text)."""
        res = self.command(device_id, "update_agent", args)
        return res["status"] == "completed", (res.get("result") or {}).get("error", "")

    # ---- tests

    def test_installed_restarted_counted_and_confirmed_by_a_session(self):
        agent = self.start()
        device_id, i = self.pair(agent)
        ok, err = self.install(device_id, dict(self.manifest))
        self.assertTrue(ok, err)
        # The agent asks the service manager for its restart (logged in development mode).
        agent.wait_for("dev: would run", i, cmd="sudo -n /bin/systemctl restart --no-block ztv-agent.service")
        agent.wait_for("agent updated; restart pending", i, to=NEW.decode())
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.new_bytes)
        self.assertEqual(os.stat(self.exe).st_mode & 0o777, 0o755)
        self.assertEqual(self.version_of(self.exe), NEW.decode())
        self.assertEqual(self.version_of(self.exe + ".prev"), OLD.decode())
        self.assertEqual(self.pending(), "0")
        self.assertEqual(agent.stop(), 0)

        # The next start counts, even when no session comes up.
        offline = self.start(worker_url="http://127.0.0.1:%d" % harness.free_port())
        offline.wait_for("ztv-agent starting", version=NEW.decode())
        self.assertEqual(self.pending(), "1")
        self.assertEqual(offline.stop(), 0)

        # A start that reaches the control plane confirms the new executable.
        confirmed = self.start()
        j, _, _ = confirmed.wait_for("connected", device_id=device_id)
        confirmed.wait_for("update confirmed healthy", version=NEW.decode())
        self.assertIsNone(self.pending())
        self.assertFalse(os.path.exists(self.exe + ".prev"))
        self.assertEqual(self.version_of(self.exe), NEW.decode())

    def test_never_connecting_executable_is_rolled_back_on_its_fourth_start(self):
        agent = self.start()
        device_id, i = self.pair(agent)
        # Served through a redirect with a body, as most servers send one.
        self.files.set("/latest", b"302: Found", status=302, headers={"Location": "/ztv-agent"})
        ok, err = self.install(device_id, dict(self.manifest, url=self.base + "/latest"))
        self.assertTrue(ok, err)
        self.assertEqual(agent.stop(), 0)

        nowhere = "http://127.0.0.1:%d" % harness.free_port()
        for count in ("1", "2", "3"):
            started = self.start(worker_url=nowhere)
            started.wait_for("ztv-agent starting", version=NEW.decode())
            self.assertEqual(self.pending(), count)
            self.assertEqual(started.stop(), 0)

        fourth = self.start(worker_url=nowhere)
        fourth.proc.wait(30)
        self.assertEqual(fourth.stop(), 3)
        _, _, rec = fourth.wait_for("new agent failed to become healthy; rolled back to the previous binary",
                                    timeout=1)
        self.assertEqual(rec["level"], "ERROR")
        self.assertEqual(fourth.find("ztv-agent starting"), [])
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), self.old_bytes)
        self.assertEqual(self.version_of(self.exe), OLD.decode())
        self.assertFalse(os.path.exists(self.exe + ".prev"))
        self.assertIsNone(self.pending())

        # The previous executable runs on as before.
        back = self.start()
        back.wait_for("ztv-agent starting", version=OLD.decode())
        back.wait_for("connected", device_id=device_id)

    def test_spoilt_updates_install_nothing(self):
        # The configured manifest is oversize from the start: neither the command without a URL
        # nor a periodic check may install anything from it.
        self.files.set("/manifest.json", json.dumps(self.manifest).encode() + b" " * 70000)
        agent = self.start(manifest_url=True)
        device_id, i = self.pair(agent)
        stranger = Signer(self.tmp, "stranger")
        tampered = bytearray(self.new_bytes)
        tampered[len(tampered) // 2] ^= 1
        self.files.set("/tampered", bytes(tampered))
        self.files.set("/truncated", self.new_bytes[:4096], declared=len(self.new_bytes))
        self.files.set("/loop", b"", status=302, headers={"Location": "/loop"})
        digest_text = hashlib.sha256(self.new_bytes).hexdigest().encode()

        def manifest(**change):
            m = dict(self.manifest)
            m.update(change)
            return m

        cases = [
            ("tampered byte", manifest(url=self.base + "/tampered"), "sha256 mismatch"),
            ("wrong key", manifest(signature=stranger.sign(self.new_bytes)), "signature verification failed"),
            ("signature over the digest text", manifest(signature=self.signer.sign(digest_text)),
             "signature verification failed"),
            ("truncated download", manifest(url=self.base + "/truncated"), "GET"),
            ("redirect loop", manifest(url=self.base + "/loop"), "GET"),
            # Refused before the download, with the answer the checks would give after it.
            ("digest not hex", manifest(sha256="z" * 64), "sha256 mismatch"),
            ("signature not base64", manifest(signature="not base64!"), "signature verification failed"),
            # Refused by the download itself.
            ("url not http", manifest(url="file://" + self.exe), "GET file://"),
        ]
        before = snapshot(self.bin_dir, self.state)
        for name, args, want in cases:
            with self.subTest(name):
                ok, err = self.install(device_id, args)
                self.assertFalse(ok, name)
                self.assertIn(want, err, name)
                self.assertEqual(snapshot(self.bin_dir, self.state), before, name)

        # The command without a URL fetches the configured manifest.
        ok, err = self.install(device_id, {})
        self.assertFalse(ok)
        self.assertIn("manifest: larger than 65536 bytes", err)
        self.assertEqual(snapshot(self.bin_dir, self.state), before)
        self.assertIsNone(self.pending())
        self.assertFalse(os.path.exists(os.path.join(self.state, "update")))
        self.assertEqual(self.version_of(self.exe), OLD.decode())

        # The control plane may install the running version again, to repair the executable.
        self.files.set("/again", self.old_bytes)
        ok, err = self.install(device_id, manifest(version=OLD.decode(), url=self.base + "/again",
                                                   sha256=hashlib.sha256(self.old_bytes).hexdigest(),
                                                   signature=self.signer.sign(self.old_bytes)))
        self.assertTrue(ok, err)
        self.assertEqual(self.pending(), "0")
        self.assertEqual(self.version_of(self.exe), OLD.decode())
        self.assertEqual(self.version_of(self.exe + ".prev"), OLD.decode())


if __name__ == "__main__":
    unittest.main()
