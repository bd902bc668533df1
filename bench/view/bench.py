#!/usr/bin/env python3
"""The shell page's poll of /api/view, run by hand (never by CTest):

  python3 bench/view/bench.py <path to ztv-agent> [seconds]

Starts the agent (development mode, no control plane) on a stored desired state with a slideshow,
then has wrk (installed with apt-get when missing) ask for /api/view over 16 connections, and asks
nginx for the same bytes from a file in the same way, one after the other. Three figures: plain
requests, requests as the page sends them once it has the view (If-None-Match, answered 304), and
the ratio of each to nginx. Everything runs on 127.0.0.1."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media"))
import bench as media  # noqa: E402  the agent and nginx starters

STATE = {
    "version": 7,
    "content": {"default": {"id": "show", "name": "Lobby", "type": "slideshow",
                            "config": {"items": [{"type": "image", "url": "https://media.example/%d.jpg" % i,
                                                  "duration": 10} for i in range(12)]}},
                "schedules": [], "source": "default"},
    "settings": {"hide_cursor": True},
    "updated_at": "2026-12-16T10:00:00Z",
}


def wrk(url, seconds, header=None):
    binary = shutil.which("wrk")
    if not binary:
        subprocess.run(["apt-get", "install", "-y", "-q", "wrk"], check=False)
        binary = shutil.which("wrk")
    if not binary:
        raise SystemExit("wrk is not available")
    args = [binary, "-t2", "-c16", "-d%ds" % seconds] + (["-H", header] if header else []) + [url]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    agent, seconds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp(prefix="ztv-bench-view-")
    try:
        state = os.path.join(work, "state")
        os.makedirs(state)
        with open(os.path.join(state, "state.json"), "w") as f:
            json.dump(STATE, f)
        port = media.free_port()
        proc, lines = media.start_agent(agent, state, port)
        try:
            media.wait_for(lines, "ztv-agent starting")
            url = "http://127.0.0.1:%d/api/view" % port
            for _ in range(100):
                try:
                    with urllib.request.urlopen(url, timeout=2) as r:
                        body, tag = r.read(), r.headers.get("ETag")
                    if b'"version":7' in body:
                        break
                except OSError:
                    pass
            site = os.path.join(work, "site", "api")
            os.makedirs(site)
            with open(os.path.join(site, "view"), "wb") as f:
                f.write(body)
            ours = wrk(url, seconds)
            ours304 = wrk(url, seconds, "If-None-Match: %s" % tag) if tag else None
        finally:
            proc.terminate()
            proc.wait(10)
        with media.nginx(os.path.join(work, "site")) as nginx_port:
            theirs = wrk("http://127.0.0.1:%d/api/view" % nginx_port, seconds) if nginx_port else None
        print("/api/view, %d bytes, 16 connections, %d s each" % (len(body), seconds))
        print("  agent, whole view:       %10.0f requests/s" % ours + (", %.2f x nginx" % (ours / theirs) if theirs else ""))
        if ours304:
            print("  agent, If-None-Match 304: %9.0f requests/s" % ours304 +
                  (", %.2f x nginx" % (ours304 / theirs) if theirs else ""))
        print("  nginx, the same bytes:   %10.0f requests/s" % theirs if theirs else "  nginx not available")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
