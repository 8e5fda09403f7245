#!/usr/bin/env python3
"""The worker's memory at a stop that meets a backlog: the worker (`run`, under the Manager's
state folder so that every event is journalled, against a local fake backend) through one
codex turn whose agent (fake-codex as the app-server) writes --items tool items of about
--item-bytes each in one go, as fast as the pipe takes them, while the backend answers each
events POST --delay-ms late. Two sides, alternating (which goes first alternates too):

  - stop: once the agent has written its items, the backend offers a stop for the session;
    the agent confirms the interrupt and ends its turn as interrupted;
  - no stop: once the agent has written its items, it ends its turn by itself.

Both sides hand the worker the same items, so the stop's cost is the difference between
them. For every run the figures are the worker's peak resident size (VmHWM) over its idle
size before the turn, its resident size (VmRSS) over idle a second after the turn's end and
every event had reached the backend (what it gives back after the send; free memory the
allocator keeps for reuse counts too, and the worker gives that back between polls), and the time from the agent's last item to the last of those
requests (the backend's own clock). The backend's kept events are counted too: every item
the agent wrote must be there once, and a run that lost or doubled any says so. Medians and
spreads (lowest-highest) over --repeats runs per side are printed with the load average
before and after. Nothing here runs in CI.

Usage: bench/stop_memory_bench.py [--worker PATH] [--fake-backend PATH] [--repeats N]
                                  [--items N] [--item-bytes N] [--delay-ms D]
                                  [--poll-interval DURATION]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend
Run pinned, e.g.: taskset -c 5-7 bench/stop_memory_bench.py --items 50000
(the defaults take about three minutes; 50,000 items, about 100 s per run.)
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
from event_backlog_bench import WAIT_SECONDS, spread  # noqa: E402
from worker_idle_bench import account_token, fake, peak_rss_kib, requests_to  # noqa: E402

SIDES = ("no stop", "stop")
# The requests that end a turn at the backend: a terminal commit, or a stop's cancellation.
TURN_ENDS = ("/terminal-commit", "/cancelled")


def items_text(items, item_bytes):
    """The agent's items, one JSON-RPC line each: tool calls c1, c2, ... whose command is
    item_bytes long."""
    return "".join(rpc_line(codex_notification(
        "item/started", {"turnId": "u1", "item": {"type": "commandExecution", "id": "c%d" % seq,
                                                  "command": "x" * item_bytes}}))
        for seq in range(1, items + 1))


def codex_scenario(text, side, written):
    """fake-codex's turn: the items in one write, then a line to the FIFO `written`; then
    the turn's end, or, on the stop side, the interrupt's confirmation and the end."""
    ended = {"send": codex_notification("turn/completed", {
        "turn": {"id": "u1", "status": "interrupted" if side == "stop" else "completed"}})}
    turn = [{"respond": {"result": {"turn": {"id": "u1"}}}}, {"raw": text, "newline": False},
            {"notify": written}]
    methods = {"thread/start": [[{"respond": {"result": {"thread": {"id": "t1"}}}}]]}
    if side == "stop":
        methods["turn/interrupt"] = [[{"respond": {"result": {}}}, ended]]
    else:
        turn.append(ended)
    methods["turn/start"] = [turn]
    return {"methods": methods}


def written_fifo(home):
    """The FIFO the agent writes a line to once its items went out; the runs take turns."""
    return os.path.join(home, "written")


def stop_command(start):
    return {"id": "%s-c2" % start["session_id"], "session_id": start["session_id"],
            "type": "stop", "tool": "codex", "runtime_id": start["runtime_id"],
            "worker_route_generation": start["worker_route_generation"]}


def wait_until(check, what):
    """Checks every 100 ms; False when `what` did not happen within WAIT_SECONDS."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not check():
        if time.monotonic() > deadline:
            print("note: %s did not happen within %d s" % (what, WAIT_SECONDS), file=sys.stderr)
            return False
        time.sleep(0.1)
    return True


def settled(url, session, execution, events):
    """Whether the backend holds `events` events of the session and the turn's end (the
    fake's state, which carries no bodies, so that looking is cheap)."""
    state = fake(url, "GET", "/_fake/state")
    kept = state["events"].get(session, {}).get("latest_seq", 0)
    actions = state["executions"].get(execution, {}).get("actions", [])
    return kept >= events and any(end.strip("/") in actions for end in TURN_ENDS)


def tool_call_ids(value, into):
    """Every "tool_call_id" found anywhere in value, appended to into."""
    if isinstance(value, dict):
        if isinstance(value.get("tool_call_id"), str):
            into.append(value["tool_call_id"])
            return
        value = list(value.values())
    if isinstance(value, list):
        for inner in value:
            tool_call_ids(inner, into)


def delivery(url, session, execution):
    """The tool call ids the backend received (events POSTs and the terminal commit's
    batches, in arrival order, resends included), the last arrival time of those requests
    and the turn's end, and the end's status."""
    ids, last, status = [], 0.0, "?"
    events = "/worker/sessions/%s/events" % session
    ends = ["/worker/session-executions/%s%s" % (execution, end) for end in TURN_ENDS]
    for request in fake(url, "GET", "/_fake/requests"):
        target = request["target"]
        if target == events or target in ends:
            before = len(ids)
            tool_call_ids(json.loads(request["body"] or "{}"), ids)
            if len(ids) > before or target in ends:
                last = max(last, request["received_at"])
        if target in ends:
            status = target.rsplit("/", 1)[1]
    return ids, last, status


def one_turn(args, url, env, home, run, side, scenario_path):
    """(peak over idle MiB, held after the send over idle MiB, seconds from the agent's last
    item to the last request, tool call ids at the backend, the turn's end, idle MiB)."""
    state = os.path.join(home, "state-%d" % run)
    os.mkdir(state)
    env = dict(env, FAKE_CODEX_SCENARIO=scenario_path, QUORBEL_MANAGER_STATE_DIR=state,
               QUORBEL_CODEX_EXECUTABLE=os.path.join(FAKE_AGENTS, "fake-codex"))
    worker = subprocess.Popen([args.worker, "run", "-root", home, "-poll-interval",
                               args.poll_interval], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    command = start_command(run, "codex", home)
    session, execution = command["session_id"], command["execution_id"]
    agent_end = []
    try:
        if not wait_until(lambda: requests_to(url, "/worker/register"), "registration"):
            raise SystemExit("the worker did not register")
        time.sleep(1)
        idle = rss_kib(worker.pid)
        reader = threading.Thread(target=lambda: (open(written_fifo(home)).read(),
                                                  agent_end.append(time.time())))
        reader.start()
        fake(url, "POST", "/_fake/commands", command)
        reader.join()
        if side == "stop":
            fake(url, "POST", "/_fake/commands", stop_command(command))
        # The user's message, then one event per item.
        wait_until(lambda: settled(url, session, execution, 1 + args.items),
                   "every event and the turn's end at the backend (run %d, %s)" % (run, side))
        measured = time.time()
        time.sleep(1)  # Polls come every --poll-interval; memory goes back between them.
        peak, held = peak_rss_kib(worker.pid), rss_kib(worker.pid)
    finally:
        worker.send_signal(signal.SIGTERM)
        worker.wait()
    ids, last, end = delivery(url, session, execution)
    if last > measured:
        print("note: run %d (%s): a request came %.1f s after the figures were taken"
              % (run, side, last - measured), file=sys.stderr)
    return (peak - idle) / 1024, (held - idle) / 1024, last - agent_end[0], ids, end, idle / 1024


def delivered(ids, items):
    """'N of M' items at the backend, with what was lost or doubled."""
    want = ["c%d" % seq for seq in range(1, items + 1)]
    distinct = set(ids)
    lost = [item for item in want if item not in distinct]
    text = "%d of %d" % (len(distinct & set(want)), items)
    if lost:
        text += " LOST %d (first %s)" % (len(lost), lost[0])
    if len(ids) != len(distinct):
        text += " resent %d" % (len(ids) - len(distinct))
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=WORKER)
    parser.add_argument("--fake-backend", default=FAKE_BACKEND)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--items", type=int, default=20000)
    parser.add_argument("--item-bytes", type=int, default=2000)
    parser.add_argument("--delay-ms", type=int, default=100)
    # The stop and the start come with a poll: a short interval keeps the agent's wait for
    # the stop out of the figures.
    parser.add_argument("--poll-interval", default="100ms")
    args = parser.parse_args()
    for program in (args.worker, args.fake_backend):
        if not os.access(program, os.X_OK):
            sys.exit("build it first: %s" % program)
    load_before = os.getloadavg()
    figures = {side: [] for side in SIDES}
    token = account_token()
    run = 0
    with tempfile.TemporaryDirectory() as home:
        text = items_text(args.items, args.item_bytes)
        os.mkfifo(written_fifo(home))
        scenarios = {}
        for side in SIDES:
            scenarios[side] = os.path.join(home, "scenario-%s.json" % side.replace(" ", "-"))
            with open(scenarios[side], "w", encoding="utf-8") as out:
                json.dump(codex_scenario(text, side, written_fifo(home)), out)
        del text
        for repeat in range(args.repeats):
            for side in (SIDES if repeat % 2 == 0 else reversed(SIDES)):
                run += 1
                backend, url = fake_backend.start(args.fake_backend, token)
                try:
                    fake(url, "POST", "/_fake/faults",
                         {"method": "POST", "path": "/worker/sessions/*/events",
                          "fault": {"kind": "delay", "delay_ms": args.delay_ms, "times": 0}})
                    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                           "TMPDIR": home, "QUORBEL_API_URL": url, "QUORBEL_TOKEN": token}
                    figures[side].append(one_turn(args, url, env, home, run, side,
                                                  scenarios[side]))
                finally:
                    backend.terminate()
                    backend.wait()
    report(args, figures, load_before)


def report(args, figures, load_before):
    print("load average before: %.2f %.2f %.2f, after: %.2f %.2f %.2f"
          % (load_before + os.getloadavg()))
    print("worker `run` (managed), one codex turn of %d tool items of %d bytes per process, "
          "events answered %d ms late, %d runs per side; median (lowest-highest)"
          % (args.items, args.item_bytes, args.delay_ms, args.repeats))
    row = "%-8s %-20s %-22s %-24s %-22s %-16s %s"
    print(row % ("side", "idle MiB", "peak over idle MiB", "held after send MiB",
                 "last item to sent s", "turn end", "items at the backend"))
    for side, runs in figures.items():
        print(row % (side, spread([r[5] for r in runs]), spread([r[0] for r in runs]),
                     spread([r[1] for r in runs]), spread([r[2] for r in runs]),
                     ",".join(sorted({r[4] for r in runs})),
                     "; ".join(delivered(r[3], args.items) for r in runs)))
    added = (statistics.median(r[0] for r in figures["stop"])
             - statistics.median(r[0] for r in figures["no stop"]))
    print("the stop adds %.1f MiB to the median peak" % added)


if __name__ == "__main__":
    main()
