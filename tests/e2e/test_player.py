"""The real agent driving a real headless Chromium: a desired state with a website pushed through
demo-worker reaches the browser, and the heartbeats report the player's state, url, since and
state version; a website that does not answer is reported as an error, not as healthy."""

import http.server
import threading
import time
import unittest

import harness


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>e2e site</title><p>site"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Player(harness.E2E):

    def setUp(self):
        harness.need_chromium()
        super().setUp()
        self.chromium = harness.Chromium()
        self.addCleanup(self.chromium.stop)
        self.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        threading.Thread(target=self.site.serve_forever, daemon=True).start()
        self.addCleanup(self.site.server_close)
        self.addCleanup(self.site.shutdown)

    def test_website_reaches_the_browser_and_the_heartbeats(self):
        agent = self.start_agent(extra={"ZTV_CDP_URL": self.chromium.url})
        # Before pairing the browser shows the shell page with the pairing code.
        shell = "http://%s/show" % agent.listen
        harness.wait_until(lambda: any(p["url"] == shell for p in self.chromium.pages()), timeout=60,
                           what="the shell page in the browser")
        device_id, _ = self.pair(agent)

        site = "http://127.0.0.1:%d/welcome" % self.site.server_address[1]
        pushed_at = time.time()
        self.push(device_id, {
            "version": 7, "name": "Lobby",
            "content": {"default": {"id": "w", "name": "Site", "type": "website", "config": {"url": site}},
                        "schedules": [], "source": "default"},
            "settings": {"refresh_seconds": 0}})
        harness.wait_until(lambda: any(p["url"] == site for p in self.chromium.pages()), timeout=60,
                           what="the website in the browser")

        def beat():
            for m in reversed(self.worker.messages(device_id, "heartbeat")):
                player = m["message"]["player"]
                if player.get("state_version") == 7:
                    return player
            return None
        player = harness.wait_until(beat, timeout=30, what="a heartbeat with the new state")
        self.assertIn(player["state"], ("loading", "healthy"))
        self.assertEqual(player["url"], site)
        self.assertGreaterEqual(harness.rfc3339_seconds(player["since"]), pushed_at - 1)
        self.assertEqual(player.get("last_error", ""), "")

    def test_closed_port_is_an_error_until_the_site_answers(self):
        agent = self.start_agent(extra={"ZTV_CDP_URL": self.chromium.url})
        device_id, _ = self.pair(agent)
        port = harness.free_port()
        site = "http://127.0.0.1:%d/welcome" % port
        self.push(device_id, {
            "version": 9, "name": "Lobby",
            "content": {"default": {"id": "w", "name": "Site", "type": "website", "config": {"url": site}},
                        "schedules": [], "source": "default"},
            "settings": {"refresh_seconds": 0}})

        def player(state=None):
            for m in reversed(self.worker.messages(device_id, "heartbeat")):
                p = m["message"]["player"]
                if p.get("state_version") == 9 and (state is None or p["state"] == state):
                    return p
            return None
        # Chromium shows its error page; the watchdog's next check reports it and loads the site again.
        failed = harness.wait_until(lambda: player("error"), timeout=60, what="a heartbeat with the error")
        self.assertEqual(failed["last_error"], "browser shows an error page for " + site)
        self.assertIsNone(player("healthy"))
        self.assertEqual(agent.find("page redirected; accepting landing host"), [])

        up = http.server.ThreadingHTTPServer(("127.0.0.1", port), Site)
        threading.Thread(target=up.serve_forever, daemon=True).start()
        self.addCleanup(up.server_close)
        self.addCleanup(up.shutdown)
        harness.wait_until(lambda: any(p["url"] == site for p in self.chromium.pages()), timeout=60,
                           what="the website in the browser once it answers")
        healthy = harness.wait_until(lambda: player("healthy"), timeout=60, what="a healthy heartbeat")
        self.assertEqual(healthy.get("last_error", ""), "")


if __name__ == "__main__":
    unittest.main()
