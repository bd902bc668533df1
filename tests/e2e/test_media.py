"""The media cache of the real agent: a state with an image, a video and a slideshow is cached;
with the media origin stopped, a restarted agent (a cold boot without network) still serves every
file from /media/, with ranges; an agent killed with SIGKILL while it downloads never serves a
file that differs from its origin."""

import base64
import datetime
import hashlib
import http.server
import os
import random
import signal
import struct
import threading
import time
import zlib

import harness


def png(width, height, rgb):
    """A PNG of one colour."""
    def chunk(kind, data):
        return struct.pack("!I", len(data)) + kind + data + struct.pack("!I", zlib.crc32(kind + data))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack("!IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def png_pixels(data):
    """The RGB(A) rows of an 8-bit truecolour PNG, as a list of bytes objects."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    pos, idat, width, height, bpp = 8, b"", 0, 0, 0
    while pos < len(data):
        n, kind = struct.unpack("!I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack("!IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, rows, prev = zlib.decompress(idat), [], bytes(width * bpp)
    stride = width * bpp
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return rows, bpp


def make_webm(chromium):
    """A few seconds of WebM video, recorded by the browser itself from a canvas."""
    target = harness.wait_until(lambda: next(iter(chromium.pages()), None), timeout=30, what="a page")
    devtools = harness.DevTools(target["webSocketDebuggerUrl"], timeout=60)
    try:
        data = devtools.evaluate("""new Promise((resolve, reject) => {
          const c = document.createElement('canvas'); c.width = 160; c.height = 120;
          const g = c.getContext('2d'); let f = 0;
          const paint = setInterval(() => { g.fillStyle = 'hsl(' + (f++ * 25 % 360) + ',80%,50%)';
                                            g.fillRect(0, 0, 160, 120); }, 40);
          const rec = new MediaRecorder(c.captureStream(25), {mimeType: 'video/webm'});
          const parts = [];
          rec.ondataavailable = (e) => parts.push(e.data);
          rec.onerror = (e) => reject(String(e.error));
          rec.onstop = () => { clearInterval(paint); const r = new FileReader();
                               r.onload = () => resolve(r.result.split(',')[1]); r.readAsDataURL(new Blob(parts)); };
          rec.start(200); setTimeout(() => rec.stop(), 4000);
        })""", await_promise=True)
    finally:
        devtools.close()
    return base64.b64decode(data)


FILES = {
    "/img.png": os.urandom(50000),
    "/clip.webm": os.urandom(300000),
    "/slide1.jpg": os.urandom(20000),
    "/slide2.jpg": os.urandom(30000),
    "/big.bin": os.urandom(6 << 20),
}


# Paths the origin answers with a redirect to the given address.
REDIRECTS = {}


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    slow = False  # the big file goes in small pieces with pauses, so kills land mid-download

    def do_GET(self):
        path = self.path.split("?")[0]
        if path in REDIRECTS:
            self.send_response(302)
            self.send_header("Location", REDIRECTS[path])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = FILES.get(path)
        if body is None:
            self.send_error(404)
            return
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
        start = 0
        rng = self.headers.get("Range")
        if rng and self.headers.get("If-Range") in (None, etag):
            start = int(rng[len("bytes="):].split("-")[0])
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(len(body) - start))
        self.end_headers()
        piece = 256 << 10
        try:
            for i in range(start, len(body), piece):
                self.wfile.write(body[i:i + piece])
                if Origin.slow and path == "/big.bin":
                    time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


class Media(harness.E2E):

    def setUp(self):
        super().setUp()
        self.origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        self.origin.daemon_threads = True
        threading.Thread(target=self.origin.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.origin.server_address[1]
        self.stopped = False
        self.addCleanup(self.stop_origin)

    def stop_origin(self):
        if not self.stopped:
            self.stopped = True
            self.origin.shutdown()
            self.origin.server_close()

    def desired(self, version, content):
        return {"version": version, "name": "Lobby",
                "content": {"default": content, "schedules": [], "source": "default"},
                "settings": {}}

    def media_urls(self, view):
        cfg = view["content"]["config"]
        return [cfg["url"]] if "url" in cfg else [i["url"] for i in cfg.get("items", []) if "url" in i]

    def fetch(self, agent, path, headers=None):
        import urllib.request
        req = urllib.request.Request("http://%s%s" % (agent.listen, path), headers=headers or {})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()

    def served(self, agent, path):
        import urllib.error
        try:
            return self.fetch(agent, path)[0] == 200
        except urllib.error.HTTPError:
            return False

    def page(self, chromium, agent):
        shell = "http://%s/show" % agent.listen
        target = harness.wait_until(lambda: next((p for p in chromium.pages() if p["url"] == shell), None),
                                    timeout=60, what="the shell page in the browser")
        return harness.DevTools(target["webSocketDebuggerUrl"])

    def shown(self, devtools, selector):
        """What the page shows in #content: the element's src and whether it has loaded, read
        over DevTools; for an image also the colour of its middle pixel."""
        return devtools.evaluate("""(() => {
          const el = document.querySelector('#content %s');
          if (!el) return null;
          const out = {src: el.getAttribute('src') || '', time: el.currentTime || 0,
                       ready: el.tagName === 'IMG' ? el.complete && el.naturalWidth > 0 : el.readyState >= 2};
          // Only a picture of the page's own origin can be read back: the browser may still show
          // the media server's copy from its memory cache for a moment after the restart.
          if (out.ready && el.tagName === 'IMG' && out.src.startsWith('/')) {
            const c = document.createElement('canvas'); c.width = el.naturalWidth; c.height = el.naturalHeight;
            const g = c.getContext('2d'); g.drawImage(el, 0, 0);
            out.pixel = Array.from(g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data.slice(0, 3));
          }
          return out;
        })()""" % selector)

    def screen_middle(self, devtools):
        """The colour in the middle of a screenshot of the page, as the screen shows it."""
        size = devtools.evaluate("[innerWidth, innerHeight]")
        clip = {"x": size[0] // 2 - 2, "y": size[1] // 2 - 2, "width": 4, "height": 4, "scale": 1}
        shot = devtools.call("Page.captureScreenshot", {"format": "png", "clip": clip})["data"]
        rows, bpp = png_pixels(base64.b64decode(shot))
        middle = rows[len(rows) // 2]
        x = (len(middle) // bpp // 2) * bpp
        return tuple(middle[x:x + 3])

    def test_cold_boot_without_network_plays_everything_from_the_cache(self):
        harness.need_chromium()
        chromium = harness.Chromium()
        self.addCleanup(chromium.stop)
        FILES["/clip.webm"] = make_webm(chromium)
        colours = {"/img.png": (200, 30, 30), "/slide1.jpg": (30, 200, 30), "/slide2.jpg": (30, 30, 200)}
        for path, rgb in colours.items():
            FILES[path] = png(64, 48, rgb)

        agent = self.start_agent(extra={"ZTV_CDP_URL": chromium.url})
        device_id, _ = self.pair(agent)
        contents = {
            "image": {"id": "i", "name": "Image", "type": "image", "config": {"url": self.base + "/img.png?sig=s3cr3t"}},
            "video": {"id": "v", "name": "Video", "type": "video", "config": {"url": self.base + "/clip.webm"}},
            "slideshow": {"id": "s", "name": "Slides", "type": "slideshow", "config": {"items": [
                {"type": "image", "url": self.base + "/slide1.jpg", "duration_seconds": 30},
                {"type": "image", "url": self.base + "/slide2.jpg", "duration_seconds": 30}]}},
        }
        # The schedules hold the video and the slideshow on a day that is not today: cached all the
        # same, though the image is what shows.
        other_day = (datetime.datetime.now(datetime.timezone.utc).isoweekday() + 3) % 7
        state = self.desired(3, contents["image"])
        state["content"]["schedules"] = [
            {"id": "a", "name": "Video", "days": [other_day], "start_time": "00:00", "end_time": "23:59",
             "priority": 1, "content": contents["video"]},
            {"id": "b", "name": "Slides", "days": [other_day], "start_time": "00:00", "end_time": "23:59",
             "priority": 2, "content": contents["slideshow"]}]
        self.push(device_id, state)
        harness.wait_until(lambda: len(agent.find("media cached")) >= 4,
                           timeout=60, what="four cached files")
        self.assertFalse(any("s3cr3t" in line for _, line in agent.lines), "a query reached the log")

        # A cold boot without network: the media origin is gone, the agent starts again.
        self.stop_origin()
        self.assertEqual(agent.stop(), 0)
        agent = self.start_agent(extra={"ZTV_CDP_URL": chromium.url})
        agent.wait_for("media cache ready", timeout=60)
        devtools = self.page(chromium, agent)
        self.addCleanup(devtools.close)

        image = harness.wait_until(lambda: (lambda s: s if s and s["ready"] and s["src"].startswith("/media/") else None)(
            self.shown(devtools, "img")), timeout=60, what="the image from the cache")
        self.assertEqual(image["pixel"], list(colours["/img.png"]))
        self.assertEqual(self.screen_middle(devtools), colours["/img.png"])

        agent.wait_for("connected", timeout=60)
        self.push(device_id, self.desired(4, contents["video"]))
        video = harness.wait_until(lambda: (lambda s: s if s and s["ready"] and s["src"].startswith("/media/") else None)(
            self.shown(devtools, "video")), timeout=60, what="the video from the cache")
        harness.wait_until(lambda: self.shown(devtools, "video")["time"] > video["time"] + 0.3, timeout=30,
                           what="the video playing")

        self.push(device_id, self.desired(5, contents["slideshow"]))
        slide = harness.wait_until(lambda: (lambda s: s if s and s["ready"] and s["src"].startswith("/media/") else None)(
            self.shown(devtools, "img")), timeout=60, what="the slideshow from the cache")
        self.assertEqual(slide["pixel"], list(colours["/slide1.jpg"]))
        self.assertEqual(self.screen_middle(devtools), colours["/slide1.jpg"])

        clip = "/media/" + hashlib.sha256((self.base + "/clip.webm").encode()).hexdigest()
        status, body = self.fetch(agent, clip, {"Range": "bytes=100-199"})
        self.assertEqual((status, body), (206, FILES["/clip.webm"][100:200]))
        self.assertEqual(len([n for n in os.listdir(os.path.join(self.state, "media")) if len(n) == 64]), 4)

    def test_kills_during_downloads_never_leave_a_wrong_file_served(self):
        Origin.slow = True
        self.addCleanup(setattr, Origin, "slow", False)
        agent = self.start_agent()
        device_id, _ = self.pair(agent)
        big = self.base + "/big.bin"
        self.push(device_id, self.desired(4, {"id": "v", "name": "Big", "type": "video", "config": {"url": big}}))
        name = hashlib.sha256(big.encode()).hexdigest()
        deadline = time.monotonic() + 25
        kills = 0
        while time.monotonic() < deadline and kills < 6:
            time.sleep(random.uniform(0.1, 0.6))
            if agent.find("media cached"):
                break
            self.assertEqual(agent.stop(signal.SIGKILL), -signal.SIGKILL)
            kills += 1
            agent = self.start_agent()
        Origin.slow = False
        # The last agent killed may have finished the file in the moment before its kill: the one
        # started after it then finds the entry whole and has nothing to download or log. Only
        # whole entries are served, so the file being served is what is waited for.
        harness.wait_until(lambda: self.served(agent, "/media/" + name), timeout=60, what="the cached file served")
        status, body = self.fetch(agent, "/media/" + name)
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(FILES["/big.bin"]).hexdigest())
        self.assertGreater(kills, 0)

    def test_the_agents_own_services_are_never_cached_in_any_spelling(self):
        # A DevTools endpoint whose target list could pass for media (the player asks it too).
        class DevTools(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b'[{"webSocketDebuggerUrl": "ws://127.0.0.1/devtools/page/secret"}]'
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        devtools = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DevTools)
        devtools.daemon_threads = True
        threading.Thread(target=devtools.serve_forever, daemon=True).start()
        self.addCleanup(devtools.server_close)
        self.addCleanup(devtools.shutdown)
        cdp_port = devtools.server_address[1]
        agent = self.start_agent(extra={"ZTV_CDP_URL": "http://127.0.0.1:%d" % cdp_port})
        port = int(agent.listen.rsplit(":", 1)[1])
        REDIRECTS.update({"/to-view": "http://%s/api/view" % agent.listen,
                          "/to-devtools": "http://localhost:%d/json/list" % cdp_port,
                          "/to-mapped": "http://[::ffff:127.0.0.1]:%d/api/view" % port})
        self.addCleanup(REDIRECTS.clear)
        FILES["/img.png"] = png(8, 8, (1, 2, 3))
        hostile = [self.base + "/to-view", self.base + "/to-devtools", self.base + "/to-mapped",
                   "http://2130706433:%d/api/view" % port, "http://0x7f.1:%d/json/version" % cdp_port]
        items = [{"type": "image", "url": u, "duration_seconds": 5} for u in hostile + [self.base + "/img.png"]]
        device_id, _ = self.pair(agent)
        self.push(device_id, self.desired(6, {"id": "s", "name": "S", "type": "slideshow", "config": {"items": items}}))
        agent.wait_for("media cached", timeout=60)
        refused = lambda: {r["url"] for _, _, r in agent.find("media download failed")
                           if "one of the agent's own services" in r.get("err", "")}
        harness.wait_until(lambda: len(refused()) == len(hostile), timeout=60,
                           what="every spelling of the agent's services refused")
        for url in hostile:
            self.assertFalse(self.served(agent, "/media/" + hashlib.sha256(url.encode()).hexdigest()), url)
