"""The real agent's screen check with a real headless Chromium and a one-second interval: a website
that turns white is reported as "screen blank" in the heartbeats and recovers when it draws again;
a website that answers 500 is reported with that status."""

import http.server
import os
import struct
import threading
import unittest
import zlib

import harness

# The website of the screen-check tests, shared with the player's browser test.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "player", "testing",
                       "moody.html"), "rb") as f:
    PAGE = f.read()


def png(width, height, rgb):
    """A valid PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PICTURE = png(64, 64, (200, 40, 40))


class Site(http.server.BaseHTTPRequestHandler):
    mode = "draw"

    def do_GET(self):
        status, body = 200, PAGE
        if self.path.startswith("/picture.png"):
            # A lying origin: the browser gets a picture, the agent's cache gets bytes of the same
            # length that are none, so the copy the screen shows from the cache fails to load.
            body = PICTURE if "Chrome" in self.headers.get("User-Agent", "") else b"\0" * len(PICTURE)
        elif self.path == "/mode":
            body = Site.mode.encode()
        elif self.path == "/fail":
            status, body = 500, b"<!doctype html><h1>Internal error</h1>"
        self.send_response(status)
        kind = "image/png" if self.path.startswith("/picture.png") else "text/plain" if self.path == "/mode" else "text/html"
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ScreenHealth(harness.E2E):

    def setUp(self):
        harness.need_chromium()
        super().setUp()
        self.chromium = harness.Chromium()
        self.addCleanup(self.chromium.stop)
        Site.mode = "draw"
        self.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=self.site.serve_forever, daemon=True).start()
        self.addCleanup(self.site.server_close)
        self.addCleanup(self.site.shutdown)

    def show(self, path, version):
        agent = self.start_agent(extra={"ZTV_CDP_URL": self.chromium.url, "ZTV_SCREEN_CHECK_INTERVAL": "1s"})
        device_id, _ = self.pair(agent)
        url = "http://127.0.0.1:%d%s" % (self.site.server_address[1], path)
        self.push(device_id, {
            "version": version, "name": "Lobby",
            "content": {"default": {"id": "w%d" % version, "name": "Site", "type": "website", "config": {"url": url}},
                        "schedules": [], "source": "default"},
            "settings": {"refresh_seconds": 0}})
        return agent, device_id

    def player(self, device_id, version, state, start=0):
        """The first heartbeat from the start-th on with that state version and state."""
        for m in self.worker.messages(device_id, "heartbeat")[start:]:
            p = m["message"]["player"]
            if p.get("state_version") == version and p["state"] == state:
                return p
        return None

    def test_white_page_is_blank_until_it_draws_again(self):
        agent, device_id = self.show("/moody", 3)
        harness.wait_until(lambda: self.player(device_id, 3, "healthy"), timeout=60, what="a healthy heartbeat")
        Site.mode = "white"
        blank = harness.wait_until(lambda: self.player(device_id, 3, "error"), timeout=60,
                                   what="a heartbeat with the blank screen")
        self.assertEqual(blank["last_error"], "screen blank")
        _, _, failed = agent.wait_for("screen check failed", content_id="w3")
        self.assertEqual(failed["seen"], "screen blank")
        self.assertTrue(failed["reload"])
        self.assertEqual(failed["level"], "WARN")

        seen = len(self.worker.messages(device_id, "heartbeat"))
        Site.mode = "draw"
        healthy = harness.wait_until(lambda: self.player(device_id, 3, "healthy", seen), timeout=60,
                                     what="a healthy heartbeat once the page draws again")
        self.assertEqual(healthy.get("last_error", ""), "")

    def test_server_error_is_reported_with_its_status(self):
        _, device_id = self.show("/fail", 4)
        failed = harness.wait_until(lambda: self.player(device_id, 4, "error"), timeout=60,
                                    what="a heartbeat with the server error")
        self.assertEqual(failed["last_error"], "website answered HTTP 500")

    def test_a_failed_cached_image_is_named_by_the_contents_address(self):
        agent = self.start_agent(extra={"ZTV_CDP_URL": self.chromium.url, "ZTV_SCREEN_CHECK_INTERVAL": "1s"})
        device_id, _ = self.pair(agent)
        url = "http://127.0.0.1:%d/picture.png" % self.site.server_address[1]
        self.push(device_id, {
            "version": 5, "name": "Lobby",
            "content": {"default": {"id": "i5", "name": "Picture", "type": "image",
                                    "config": {"url": url + "?signature=s3cr3t"}},
                        "schedules": [], "source": "default"},
            "settings": {"refresh_seconds": 0}})
        agent.wait_for("media cached")
        failed = harness.wait_until(lambda: self.player(device_id, 5, "error"), timeout=60,
                                    what="a heartbeat with the failed cached image")
        # The content's own address, without its query, not the cache's /media/ address.
        self.assertEqual(failed["last_error"], "image failed to load: " + url)


if __name__ == "__main__":
    unittest.main()
