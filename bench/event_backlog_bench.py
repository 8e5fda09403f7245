#!/usr/bin/env python3
"""The session event path at the backend's pace: the worker (`run` as the Manager starts it,
with its journal, against a local fake backend) through one codex turn whose agent
(fake-codex) streams --items tool items as fast as the pipe takes them, while the backend
answers each events POST D ms late (D = 0, 100, 300 ms by default). For each D the figures
are:
  - the events per second the backend received once the backlog formed: the events of
    every POST but the last over the time from the first POST's arrival to the last's, on
    the backend's own clock (so the poll that brings the command and the agent's start are
    left out), against the floor of one 128-event batch per round trip (128 / D), and the
    same as events per round trip (events/s x D);
  - the events per POST;
  - the journal saves per event (the renames into the journal's name that inotify sees in
    the state folder, over the events the backend received);
  - the settle time (from the agent's own end of the turn to the terminal commit at the
    backend, sampled every 20 ms);
  - the worker's peak resident size over its idle size before the turn.
Runs --repeats times per D; medians and spreads are printed with the load average.
Nothing here runs in CI.

Usage: bench/event_backlog_bench.py [--worker PATH] [--fake-backend PATH] [--repeats N]
                                    [--items N] [--delays 0,100,300]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend
"""
import argparse
import ctypes
import json
import os
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import fake_backend  # noqa: E402
from agent_flood_memory_bench import (FAKE_AGENTS, FAKE_BACKEND, WORKER, codex_notification,  # noqa: E402
                                      rpc_line, rss_kib, start_command)
from worker_idle_bench import account_token, fake, peak_rss_kib, requests_to  # noqa: E402

BATCH = 128
WAIT_SECONDS = 600
# inotify's mask for a file moved into the watched folder, and an event's fixed part.
IN_MOVED_TO = 0x80
INOTIFY_EVENT = struct.Struct("iIII")


class RenameCounter:
    """Counts the files moved into `folder` under a name starting with `prefix`: a journal
    save writes a temporary file and renames it over the journal, so each is one save."""

    def __init__(self, folder, prefix):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify on %s" % folder)
        self.prefix = prefix.encode()
        self.count = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _read(self):
        while not self.stopping.is_set():
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            data = os.read(self.fd, 1 << 16)
            offset = 0
            while offset < len(data):
                _, _, _, length = INOTIFY_EVENT.unpack_from(data, offset)
                offset += INOTIFY_EVENT.size
                if data[offset:offset + length].startswith(self.prefix):
                    self.count += 1
                offset += length

    def close(self):
        self.stopping.set()
        self.thread.join()
        os.close(self.fd)


def codex_scenario(items, ended):
    """fake-codex's turn: `items` tool items written in one go, the turn's end, then a line
    to the FIFO `ended`."""
    text = "".join(rpc_line(codex_notification(
        "item/started", {"turnId": "u1", "item": {"type": "commandExecution", "id": "c%d" % i,
                                                  "command": "ls"}})) for i in range(items))
    body = [{"respond": {"result": {"turn": {"id": "u1"}}}},
            {"raw": text, "newline": False},
            {"send": codex_notification("item/completed", {
                "turnId": "u1", "item": {"type": "agentMessage", "id": "m1", "text": "done"}})},
            {"send": codex_notification("turn/completed",
                                        {"turn": {"id": "u1", "status": "completed"}})},
            {"notify": ended}]
    return {"methods": {"thread/start": [[{"respond": {"result": {"thread": {"id": "t1"}}}}]],
                        "turn/start": [body]}}


def wait_until(check):
    deadline = time.monotonic() + WAIT_SECONDS
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit("the worker did not finish the turn within %d s" % WAIT_SECONDS)
        time.sleep(0.02)


def backlog_rate(posts):
    """Events per second the backend received once the backlog formed: the events of every
    POST but the last over the time from the first POST's arrival to the last's."""
    posts = sorted(posts, key=lambda post: post["received_at"])
    if len(posts) < 2:
        return float("nan")
    events = sum(len(json.loads(post["body"])["events"]) for post in posts[:-1])
    return events / (posts[-1]["received_at"] - posts[0]["received_at"])


def one_turn(args, url, env, home, run, delay_ms):
    """(events/s at the backend once the backlog formed, events per POST, journal saves per
    event, settle s, peak over idle MiB)."""
    fake(url, "DELETE", "/_fake/faults")
    fake(url, "POST", "/_fake/faults", {"method": "POST", "path": "/worker/sessions/*/events",
                                        "fault": {"kind": "delay", "delay_ms": delay_ms,
                                                  "times": 0}})
    ended = os.path.join(home, "ended-%d" % run)
    os.mkfifo(ended)
    scenario_path = os.path.join(home, "scenario-%d.json" % run)
    with open(scenario_path, "w", encoding="utf-8") as out:
        json.dump(codex_scenario(args.items, ended), out)
    state = os.path.join(home, "state-%d" % run)
    os.mkdir(state)
    env = dict(env, FAKE_CODEX_SCENARIO=scenario_path, QUORBEL_MANAGER_STATE_DIR=state,
               QUORBEL_CODEX_EXECUTABLE=os.path.join(FAKE_AGENTS, "fake-codex"))
    worker = subprocess.Popen([args.worker, "run", "-root", home], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent_end = []
    saves = RenameCounter(state, "journal-")
    try:
        wait_until(lambda: requests_to(url, "/worker/register"))
        time.sleep(1)
        idle = rss_kib(worker.pid)
        command = start_command(run, "codex", home)
        reader = threading.Thread(target=lambda: (open(ended).read(),
                                                  agent_end.append(time.monotonic())))
        reader.start()
        saves_before = saves.count
        fake(url, "POST", "/_fake/commands", command)
        commit = "/worker/session-executions/%s/terminal-commit" % command["execution_id"]
        wait_until(lambda: requests_to(url, commit))
        settled = time.monotonic()
        saved = saves.count - saves_before
        peak = peak_rss_kib(worker.pid)
        reader.join()
    finally:
        worker.send_signal(signal.SIGTERM)
        worker.wait()
        saves.close()
    posts = requests_to(url, "/worker/sessions/%s/events" % command["session_id"])
    events = sum(len(json.loads(post["body"])["events"]) for post in posts)
    return (backlog_rate(posts), events / max(len(posts), 1), saved / max(events, 1),
            settled - agent_end[0], (peak - idle) / 1024)


def spread(values, form="%.1f"):
    return (form + " (" + form + "-" + form + ")") % (statistics.median(values), min(values),
                                                      max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=WORKER)
    parser.add_argument("--fake-backend", default=FAKE_BACKEND)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--items", type=int, default=5000)
    parser.add_argument("--delays", default="0,100,300")
    args = parser.parse_args()
    for program in (args.worker, args.fake_backend):
        if not os.access(program, os.X_OK):
            sys.exit("build it first: %s" % program)
    delays = [int(d) for d in args.delays.split(",")]
    load_before = os.getloadavg()
    figures = {d: [] for d in delays}
    token = account_token()
    run = 0
    with tempfile.TemporaryDirectory() as home:
        for repeat in range(args.repeats):
            for delay in delays:
                run += 1
                backend, url = fake_backend.start(args.fake_backend, token)
                try:
                    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                           "TMPDIR": home, "QUORBEL_API_URL": url, "QUORBEL_TOKEN": token}
                    figures[delay].append(one_turn(args, url, env, home, run, delay))
                finally:
                    backend.terminate()
                    backend.wait()
    print("load average before: %.2f %.2f %.2f, after: %.2f %.2f %.2f"
          % (load_before + os.getloadavg()))
    print("worker `run`, one codex turn of %d tool items per process, %d runs per delay; "
          "median (lowest-highest)" % (args.items, args.repeats))
    print("%-7s %-20s %-14s %-18s %-18s %-20s %-20s %-18s"
          % ("D (ms)", "events/s (backlog)", "floor (128/D)", "per round trip", "events per POST",
             "saves per event", "settle after end (s)", "peak over idle MiB"))
    for delay, runs in figures.items():
        floor = "-" if delay == 0 else "%.0f" % (BATCH * 1000 / delay)
        per_trip = "-" if delay == 0 else spread([r[0] * delay / 1000 for r in runs], "%.0f")
        print("%-7d %-20s %-14s %-18s %-18s %-20s %-20s %-18s"
              % (delay, spread([r[0] for r in runs], "%.0f"), floor, per_trip,
                 spread([r[1] for r in runs]), spread([r[2] for r in runs], "%.3f"),
                 spread([r[3] for r in runs], "%.2f"), spread([r[4] for r in runs])))


if __name__ == "__main__":
    main()
