#!/usr/bin/env python3
"""A big desired state through the whole agent, run by hand (never by CTest):

  python3 bench/bigstate/bench.py <path to ztv-agent> <path to demo-worker> [runs]

Each run starts demo-worker and the real agent (development mode, no browser) on 127.0.0.1,
pairs them, and pushes one flat state of about 763 KiB: a message content whose config holds
24,000 small objects. Two figures per run: the time from the push until /api/view (polled with a
1 ms pause) shows the state's version, counted from the worker's log line that the message was
sent (its arrival at this script), and how much the agent's peak resident memory (VmHWM) grew, as a
multiple of the state's size. The CPU may be shared with other work: the best and the median of
the runs are printed."""

import json
import os
import re
import statistics
import sys
import tempfile
import shutil
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402  the worker and agent starters

OBJECTS = 24000
POLL_PAUSE = 0.001


def big_state(version):
    lines = [{"id": i, "text": "line %05d" % i} for i in range(OBJECTS)]
    return {
        "version": version,
        "name": "Lobby",
        "content": {"default": {"id": "big", "name": "Board", "type": "message",
                                "config": {"text": "Welcome", "lines": lines}},
                    "schedules": [], "source": "default"},
        "settings": {"hide_cursor": True},
    }


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def view_version(listen):
    """The view's version, read without decoding the whole view (decoding 800 KB in Python would
    count here as the agent's time): the view's own "version" comes after its content and
    settings, so it is the last one in the text."""
    with urllib.request.urlopen("http://%s/api/view" % listen, timeout=5) as r:
        body = r.read()
    at = body.rfind(b'"version":')
    if at < 0:
        return None
    digits = re.match(rb"\d+", body[at + len(b'"version":'):])
    return int(digits.group()) if digits else None


def one_run(work):
    state_dir = os.path.join(work, "state")
    worker = harness.Worker()
    agent = None
    try:
        env = harness.agent_env(state_dir, "127.0.0.1:%d" % harness.free_port(), worker.url, scale="1")
        agent = harness.Agent(env)
        if not agent.listening():
            raise RuntimeError("the agent did not listen")
        _, _, issued = agent.wait_for("pairing code issued")
        device_id = worker.ok("POST", "claim", {"code": issued["code"]})["device_id"]
        agent.wait_for("connected", device_id=device_id)
        # A small state first, so that what the big one costs is not the first state's.
        worker.ok("POST", "desired_state", {"device_id": device_id, "state": {"version": 1, "content": {
            "default": None, "schedules": [], "source": "none"}, "settings": {}}})
        harness.wait_until(lambda: view_version(agent.listen) == 1, what="the first state shown")
        state = big_state(2)
        size = len(json.dumps(state, separators=(",", ":")))
        before = peak_kib(agent.proc.pid)
        start = time.monotonic()
        worker.ok("POST", "desired_state", {"device_id": device_id, "state": state})
        while view_version(agent.listen) != 2:
            if time.monotonic() - start > harness.WAIT:
                raise RuntimeError("the big state was never shown")
            # A breath between polls: polling without one keeps a core and the agent's HTTP
            # thread busy, and on two cores that slows what it measures. Adds at most 1 ms.
            time.sleep(POLL_PAUSE)
        shown = time.monotonic()
        # The worker logs the push once the message is on the session's socket.
        _, sent, _ = worker.wait_for("desired state pushed", version=2)
        took = shown - max(sent, start)
        agent.wait_for("desired state", version=2)
        grown = (peak_kib(agent.proc.pid) - before) * 1024
        return size, took, grown
    finally:
        if agent:
            agent.stop()
        worker.stop()


def main():
    harness.AGENT, harness.WORKER = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    times, growths = [], []
    for _ in range(runs):
        work = tempfile.mkdtemp(prefix="ztv-bench-bigstate-")
        try:
            size, took, grown = one_run(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        times.append(took)
        growths.append(grown / size)
        print("state %d bytes: shown after %.1f ms, peak memory grew %.1f x the state" % (size, took * 1000, grown / size))
    print("best %.1f ms, median %.1f ms; peak growth best %.1f x, median %.1f x (%d runs)" % (
        min(times) * 1000, statistics.median(times) * 1000, min(growths), statistics.median(growths), runs))


if __name__ == "__main__":
    main()
