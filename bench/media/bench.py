#!/usr/bin/env python3
"""Media cache benchmark, run by hand (never by CTest):

  python3 bench/media/bench.py <path to ztv-agent>

1. Serving: a 50 MiB cached video read from /media/ with Range requests (1 MiB at random offsets,
   as a video element seeks) and whole, timed against nginx serving the same file from the same
   directory (nginx is installed with apt-get when missing). Prints both and the ratio.
2. Memory: the agent's private memory (Private_Clean + Private_Dirty of smaps_rollup), sampled while
   it downloads a 200 MiB file from a local origin; prints the samples' spread.
Everything runs on 127.0.0.1."""

import contextlib
import hashlib
import http.client
import http.server
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_random(path, size):
    h = hashlib.sha256()
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for i in range(size // MIB):
            piece = block[i % 7:] + block[:i % 7]
            f.write(piece)
            h.update(piece)
    return h.hexdigest()


def start_agent(agent, state, port):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZTV_")}
    env.update({"ZTV_DEV": "1", "ZTV_STATE_DIR": state, "ZTV_LISTEN_ADDR": "127.0.0.1:%d" % port,
                "ZTV_WORKER_URL": "http://127.0.0.1:%d" % free_port(), "ZTV_CDP_URL": "http://127.0.0.1:%d" % free_port()})
    proc = subprocess.Popen([agent], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True).start()
    return proc, lines


def wait_for(lines, msg, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any('"msg":"%s"' % msg in l for l in list(lines)):
            return
        time.sleep(0.05)
    raise SystemExit("no %r in the agent's log:\n%s" % (msg, "".join(lines[-20:])))


def read_ranges(port, path, size, count=200, whole=5):
    random.seed(7)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.perf_counter()
    for _ in range(count):
        first = random.randrange(0, size - MIB)
        conn.request("GET", path, headers={"Range": "bytes=%d-%d" % (first, first + MIB - 1)})
        r = conn.getresponse()
        body = r.read()
        assert r.status == 206 and len(body) == MIB, (r.status, len(body))
    for _ in range(whole):
        conn.request("GET", path)
        r = conn.getresponse()
        assert r.status == 200 and len(r.read()) == size
    conn.close()
    return time.perf_counter() - start


@contextlib.contextmanager
def nginx(root):
    """An nginx serving root on a free loopback port (installed with apt-get when missing); yields
    the port, or None when nginx cannot be had."""
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(binary, os.X_OK):
        subprocess.run(["apt-get", "install", "-y", "-q", "nginx-light"], check=False)
    if not os.access(binary, os.X_OK):
        yield None
        return
    port = free_port()
    prefix = tempfile.mkdtemp(prefix="ztv-bench-nginx-")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off; master_process off; worker_processes 1; error_log %s/error.log; pid %s/nginx.pid;\n"
                "events {}\nhttp { access_log off; sendfile on; types {} default_type application/octet-stream;\n"
                "  client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;\n"
                "  server { listen 127.0.0.1:%d; root %s; } }\n" % ((prefix,) * 7 + (port, root)))
    proc = subprocess.Popen([binary, "-c", conf, "-p", prefix], stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        yield port
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(prefix, ignore_errors=True)


def nginx_time(root, name, size):
    with nginx(root) as port:
        return read_ranges(port, "/" + name, size) if port else None


def serving(agent):
    state = tempfile.mkdtemp(prefix="ztv-bench-media-")
    try:
        url = "http://bench.invalid/video.webm"
        name = hashlib.sha256(url.encode()).hexdigest()
        media = os.path.join(state, "media")
        os.makedirs(media)
        size = 50 * MIB
        digest = write_random(os.path.join(media, name), size)
        with open(os.path.join(media, name + ".meta"), "w") as f:
            json.dump({"url": url, "size": size, "sha256": digest, "etag": '"b"', "content_type": "video/webm",
                       "fetched": 1}, f)
        port = free_port()
        proc, lines = start_agent(agent, state, port)
        try:
            wait_for(lines, "media cache ready")
            ours = read_ranges(port, "/media/" + name, size)
        finally:
            proc.terminate()
            proc.wait()
        theirs = nginx_time(media, name, size)
        print("serving 50 MiB: 200 ranges of 1 MiB + 5 whole reads: agent %.3f s" % ours +
              (", nginx %.3f s, ratio %.2f" % (theirs, ours / theirs) if theirs else ", nginx not available"))
    finally:
        shutil.rmtree(state, ignore_errors=True)


class Origin(http.server.BaseHTTPRequestHandler):
    path_on_disk = ""

    def do_GET(self):
        size = os.path.getsize(Origin.path_on_disk)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("ETag", '"big"')
        self.end_headers()
        with open(Origin.path_on_disk, "rb") as f:
            shutil.copyfileobj(f, self.wfile, MIB)

    def log_message(self, *args):
        pass


def private_kib(pid):
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def memory(agent):
    state = tempfile.mkdtemp(prefix="ztv-bench-media-")
    try:
        Origin.path_on_disk = os.path.join(state, "origin.bin")
        write_random(Origin.path_on_disk, 200 * MIB)
        origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/big.bin" % origin.server_address[1]
        with open(os.path.join(state, "state.json"), "w") as f:
            json.dump({"version": 1, "name": "bench", "updated_at": "2026-01-01T00:00:00Z", "settings": {},
                       "content": {"default": {"id": "v", "name": "v", "type": "video", "config": {"url": url}},
                                   "schedules": [], "source": "default"}}, f)
        proc, lines = start_agent(agent, state, free_port())
        samples = []
        try:
            wait_for(lines, "media cache ready")
            base = private_kib(proc.pid)
            while not any('"msg":"media cached"' in l for l in list(lines)):
                samples.append(private_kib(proc.pid))
                time.sleep(0.1)
                if proc.poll() is not None:
                    raise SystemExit("agent ended:\n" + "".join(lines[-20:]))
        finally:
            proc.terminate()
            proc.wait()
            origin.shutdown()
        print("private memory while downloading 200 MiB: before %d KiB, during min %d / max %d KiB (%d samples)"
              % (base, min(samples or [base]), max(samples or [base]), len(samples)))
    finally:
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    serving(sys.argv[1])
    memory(sys.argv[1])
