#!/usr/bin/env python3
"""The session event path at the backend's pace: the worker (`run`, against a local fake
backend) through one codex turn whose agent (fake-codex) streams --items tool items as fast
as the pipe takes them, while the backend answers each events POST D ms late (D = 0, 100,
300 ms by default). For each D the figures are the events per second the backend received
against the floor of one 128-event batch per round trip (128 / D), the events per POST, the
settle time (from the agent's own end of the turn to the terminal commit at the backend,
sampled every 20 ms), and the worker's peak resident size over its idle size before the
turn. Runs --repeats times per D; medians and spreads are printed with the load average.
Nothing here runs in CI.

Usage: bench/event_backlog_bench.py [--worker PATH] [--fake-backend PATH] [--repeats N]
                                    [--items N] [--delays 0,100,300]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend
"""
import argparse
import json
import os
import signal
import statistics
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


def one_turn(args, url, env, home, run, delay_ms):
    """(events/s at the backend, events per POST, settle s, peak over idle MiB)."""
    fake(url, "DELETE", "/_fake/faults")
    fake(url, "POST", "/_fake/faults", {"method": "POST", "path": "/worker/sessions/*/events",
                                        "fault": {"kind": "delay", "delay_ms": delay_ms,
                                                  "times": 0}})
    ended = os.path.join(home, "ended-%d" % run)
    os.mkfifo(ended)
    scenario_path = os.path.join(home, "scenario-%d.json" % run)
    with open(scenario_path, "w", encoding="utf-8") as out:
        json.dump(codex_scenario(args.items, ended), out)
    env = dict(env, FAKE_CODEX_SCENARIO=scenario_path,
               QUORBEL_CODEX_EXECUTABLE=os.path.join(FAKE_AGENTS, "fake-codex"))
    worker = subprocess.Popen([args.worker, "run", "-root", home], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    agent_end = []
    try:
        wait_until(lambda: requests_to(url, "/worker/register"))
        time.sleep(1)
        idle = rss_kib(worker.pid)
        command = start_command(run, "codex", home)
        reader = threading.Thread(target=lambda: (open(ended).read(),
                                                  agent_end.append(time.monotonic())))
        reader.start()
        started = time.monotonic()
        fake(url, "POST", "/_fake/commands", command)
        commit = "/worker/session-executions/%s/terminal-commit" % command["execution_id"]
        wait_until(lambda: requests_to(url, commit))
        settled = time.monotonic()
        peak = peak_rss_kib(worker.pid)
        reader.join()
    finally:
        worker.send_signal(signal.SIGTERM)
        worker.wait()
    posts = requests_to(url, "/worker/sessions/%s/events" % command["session_id"])
    events = sum(len(json.loads(post["body"])["events"]) for post in posts)
    return (events / (settled - started), events / max(len(posts), 1),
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
    print("%-9s %-26s %-14s %-24s %-22s %-22s" % ("D (ms)", "events/s at the backend",
                                                   "floor (128/D)", "events per POST",
                                                   "settle after end (s)", "peak over idle MiB"))
    for delay, runs in figures.items():
        floor = "-" if delay == 0 else "%.0f" % (BATCH * 1000 / delay)
        print("%-9d %-26s %-14s %-24s %-22s %-22s"
              % (delay, spread([r[0] for r in runs], "%.0f"), floor,
                 spread([r[1] for r in runs]), spread([r[2] for r in runs], "%.2f"),
                 spread([r[3] for r in runs])))


if __name__ == "__main__":
    main()
