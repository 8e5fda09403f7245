#!/usr/bin/env python3
"""The session event path at the backend's pace: the worker (`run` as the Manager starts it,
with its journal, against a local fake backend that keeps its connections open) through one
codex turn whose agent (fake-codex) streams --items tool items as fast as the pipe takes
them, while the backend answers each events POST D ms late (D = 0, 100, 300 ms by default).
For each D the figures are:
  - the events per second the backend received once the backlog formed: the events of
    every POST but the last over the time from the first POST's arrival to the last's, on
    the backend's own clock (so the poll that brings the command and the agent's start are
    left out);
  - the floor, measured in the same run: one 128-event batch per (one journal save + one
    round trip), the save timed as a bare append + fsync of a batch's bytes in the state
    folder and the round trip as a bare POST, to the same backend with the same delay, of
    a batch the backend takes: the worker's own first 128 events, as it posted them,
    renumbered into a fresh session's log (so the backend does what it did for the
    worker's batches; an empty batch it refuses would leave that work out), each the
    median of 20; and the rate as a share of that floor;
  - the events per POST;
  - the bytes the worker wrote (its /proc I/O count from the command to the terminal
    commit) per byte of event that reached the backend (each event's compact JSON as
    posted);
  - the settle time (from the agent's own end of the turn to the terminal commit at the
    backend, sampled every 20 ms);
  - the worker's peak resident size over its idle size before the turn.
Runs --repeats times per D; medians and spreads are printed with the load average.
Nothing here runs in CI.

Usage: bench/event_backlog_bench.py [--worker PATH] [--fake-backend PATH] [--repeats N]
                                    [--items N] [--delays 0,100,300] [--json PATH]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend
"""
import argparse
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import bench_figures  # noqa: E402
import fake_backend  # noqa: E402
from agent_flood_memory_bench import (FAKE_AGENTS, FAKE_BACKEND, WORKER, codex_notification,  # noqa: E402
                                      rpc_line, rss_kib, start_command)
from worker_idle_bench import account_token, fake, peak_rss_kib, requests_to  # noqa: E402

BATCH = 128
WAIT_SECONDS = 600
# The floor's parts are each the median of this many bare steps.
FLOOR_SAMPLES = 20


def written_bytes(pid):
    """What the process has caused to be written to storage so far (/proc's write_bytes)."""
    with open("/proc/%d/io" % pid, encoding="ascii") as io:
        for line in io:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    raise SystemExit("no write_bytes in /proc/%d/io" % pid)


def bare_save_seconds(folder, size):
    """The median time of a bare append + fsync of `size` bytes to a file in `folder`."""
    path = os.path.join(folder, "bare.changes")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
    try:
        times = []
        for _ in range(FLOOR_SAMPLES):
            start = time.monotonic()
            os.write(fd, b"x" * size)
            os.fsync(fd)
            times.append(time.monotonic() - start)
    finally:
        os.close(fd)
        os.unlink(path)
    return statistics.median(times)


def floor_batch(events, sample):
    """A batch the backend takes, as the worker would post it: `events` (as the worker
    posted them) numbered from 1 in the log of a session of their own, one per sample."""
    session = "floor-%d" % sample
    batch_id = "floor-batch-%d" % sample
    numbered = [dict(event, batch_id=batch_id, session_seq=seq, stream_seq=seq)
                for seq, event in enumerate(events, start=1)]
    return session, json.dumps({"batch_id": batch_id, "events": numbered, "first_seq": 1,
                                "last_seq": len(numbered), "log_epoch": 0, "schema_version": 1,
                                "session_id": session}, separators=(",", ":"))


def bare_round_trip_seconds(url, token, events):
    """The median time of a bare POST of `events` as one batch on a kept-alive
    connection: what the backend's delay, its own work on such a batch and the loopback
    cost one batch, without the worker."""
    target = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
    times = []
    try:
        for sample in range(FLOOR_SAMPLES):
            session, body = floor_batch(events, sample)
            start = time.monotonic()
            connection.request("POST", "/worker/sessions/%s/events" % session, body,
                               {"Content-Type": "application/json",
                                "Authorization": "Bearer " + token})
            reply = connection.getresponse()
            reply.read()
            times.append(time.monotonic() - start)
            if reply.status != 200:
                raise SystemExit("the backend refused the floor's batch: %d" % reply.status)
    finally:
        connection.close()
    return statistics.median(times)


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
    """(events/s at the backend once the backlog formed, the floor's events/s, events per
    POST, bytes written per event byte, settle s, peak over idle MiB)."""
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
    try:
        wait_until(lambda: requests_to(url, "/worker/register"))
        time.sleep(1)
        idle = rss_kib(worker.pid)
        command = start_command(run, "codex", home)
        reader = threading.Thread(target=lambda: (open(ended).read(),
                                                  agent_end.append(time.monotonic())))
        reader.start()
        written_before = written_bytes(worker.pid)
        fake(url, "POST", "/_fake/commands", command)
        commit = "/worker/session-executions/%s/terminal-commit" % command["execution_id"]
        wait_until(lambda: requests_to(url, commit))
        settled = time.monotonic()
        written = written_bytes(worker.pid) - written_before
        peak = peak_rss_kib(worker.pid)
        reader.join()
    finally:
        worker.send_signal(signal.SIGTERM)
        worker.wait()
    posts = requests_to(url, "/worker/sessions/%s/events" % command["session_id"])
    events = [event for post in posts for event in json.loads(post["body"])["events"]]
    event_bytes = sum(len(json.dumps(event, separators=(",", ":"))) for event in events)
    batch_bytes = event_bytes * BATCH // max(len(events), 1)
    floor = BATCH / (bare_save_seconds(state, batch_bytes) +
                     bare_round_trip_seconds(url, env["QUORBEL_TOKEN"], events[:BATCH]))
    return (backlog_rate(posts), floor, len(events) / max(len(posts), 1),
            written / max(event_bytes, 1), settled - agent_end[0], (peak - idle) / 1024)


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
    bench_figures.add_json_argument(parser)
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
                # Connections stay open as an internet backend's do: a reconnect every few
                # requests would be part of every round trip.
                backend, url = fake_backend.start(args.fake_backend, token, keep_alive=60,
                                                  keep_alive_requests=1000000)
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
    print("%-7s %-20s %-20s %-16s %-18s %-22s %-20s %-18s"
          % ("D (ms)", "events/s (backlog)", "floor events/s", "share of floor",
             "events per POST", "written per event byte", "settle after end (s)",
             "peak over idle MiB"))
    for delay, runs in figures.items():
        print("%-7d %-20s %-20s %-16s %-18s %-22s %-20s %-18s"
              % (delay, spread([r[0] for r in runs], "%.0f"), spread([r[1] for r in runs], "%.0f"),
                 spread([r[0] / r[1] for r in runs], "%.2f"), spread([r[2] for r in runs]),
                 spread([r[3] for r in runs], "%.2f"), spread([r[4] for r in runs], "%.2f"),
                 spread([r[5] for r in runs])))
    collected(figures).write(args.json)


def collected(figures):
    """The medians for bench/compare, per delay."""
    out = bench_figures.Figures()
    for delay, runs in figures.items():
        for name, unit, better, value_of in (
                ("events/s at the backend", "/s", bench_figures.HIGHER, lambda r: r[0]),
                ("share of the floor", "x", bench_figures.HIGHER, lambda r: r[0] / r[1]),
                ("written per event byte", "B/B", bench_figures.LOWER, lambda r: r[3]),
                ("settle after the agent's end", "s", bench_figures.LOWER, lambda r: r[4]),
                ("peak over idle", "MiB", bench_figures.LOWER, lambda r: r[5])):
            out.add("%s, D=%d ms" % (name, delay), [value_of(r) for r in runs], unit, better)
    return out


if __name__ == "__main__":
    main()
