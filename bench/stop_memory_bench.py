#!/usr/bin/env python3
"""The worker's memory through a flood of session events and a stop in the middle of one:
the worker (`run`, against a local fake backend) through codex turns whose agent
(fake-codex as the app-server) writes --items tool items of about --item-bytes each as
fast as the pipe takes them, while the backend answers each events POST --delay-ms late,
so that a backlog forms and the worker's bounds pace the agent. Sides, alternating (which
goes first alternates too):

  - no stop: one session; the agent writes its items in one go and ends its turn;
  - stop mid-stream: one session; the agent streams its items one write each, and once
    --stop-after of them went out the backend offers a stop for the session; the agent
    stops streaming when the interrupt reaches it, confirms it and ends its turn as
    interrupted;
  - 8 sessions: eight sessions at once, each as "no stop".

Each side runs with the journal in a file (the worker as the Manager starts it, every
event journalled) and in memory only (`run` as a user starts it), as --journals says. For
every run the figures are the worker's peak resident size (VmHWM) over its idle size
before the turns (and that over the sessions), its resident size (VmRSS) over idle a
second after the turns' ends and every event had reached the backend (free memory the
allocator keeps for reuse counts too; the worker gives that back between polls), and the
time from the agent's last item to the last of those requests (the backend's own clock).
Every item the agent wrote must be at the backend once, in order: for the stop, the items
its log says it wrote before the interrupt reached it; a run that lost or doubled any says
so. Medians and spreads (lowest-highest) over --repeats runs per side are printed with the
load average before and after. Nothing here runs in CI.

Usage: bench/stop_memory_bench.py [--worker PATH] [--fake-backend PATH] [--repeats N]
                                  [--items N] [--item-bytes N] [--delay-ms D]
                                  [--stop-after N] [--sides NAME,...]
                                  [--journals file,memory] [--poll-interval DURATION]
                                  [--json PATH]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend
Run pinned, e.g.: taskset -c 4-7 bench/stop_memory_bench.py --items 50000
(the defaults, 20,000 items, take about fifteen minutes.)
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
import bench_figures  # noqa: E402
import fake_backend  # noqa: E402
from agent_flood_memory_bench import (FAKE_AGENTS, FAKE_BACKEND, WORKER, codex_notification,  # noqa: E402
                                      rpc_line, rss_kib, start_command)
from event_backlog_bench import WAIT_SECONDS, spread  # noqa: E402
from worker_idle_bench import account_token, fake, peak_rss_kib, requests_to  # noqa: E402

SIDES = ("no stop", "stop mid-stream", "8 sessions")
JOURNALS = ("file", "memory")
# How many sessions flood at once on each side.
SESSIONS = {"no stop": 1, "stop mid-stream": 1, "8 sessions": 8}
# The requests that end a turn at the backend: a terminal commit, or a stop's cancellation.
TURN_ENDS = ("/terminal-commit", "/cancelled")


def item_line(seq, item_bytes):
    """One tool item c<seq> whose command is item_bytes long, as a JSON-RPC line (seq may
    be the stream's "{{seq}}" placeholder)."""
    return rpc_line(codex_notification(
        "item/started", {"turnId": "u1", "item": {"type": "commandExecution", "id": "c%s" % seq,
                                                  "command": "x" * item_bytes}}))


def flood_scenario(items, item_bytes, written):
    """fake-codex's turn: the items in one write, a line to the FIFO `written`, then the
    turn's end."""
    text = "".join(item_line(seq, item_bytes) for seq in range(1, items + 1))
    turn = [{"respond": {"result": {"turn": {"id": "u1"}}}}, {"raw": text, "newline": False},
            {"notify": written}, {"send": turn_completed("completed")}]
    return scenario(turn, {})


def stream_scenario(items, item_bytes, stop_after, ready):
    """fake-codex's turn: the items one write each until the interrupt comes, a line to
    the FIFO `ready` once stop_after went out; the interrupt's answer, then the turn's end
    as interrupted."""
    stream = {"raw": item_line("{{seq}}", item_bytes).rstrip("\n"), "count": items,
              "until": "turn/interrupt", "notify_after": stop_after, "notify": ready}
    turn = [{"respond": {"result": {"turn": {"id": "u1"}}}}, {"stream": stream}]
    return scenario(turn, {"turn/interrupt": [[{"respond": {"result": {}}},
                                               {"send": turn_completed("interrupted")}]]})


def turn_completed(status):
    return codex_notification("turn/completed", {"turn": {"id": "u1", "status": status}})


def scenario(turn, methods):
    methods = dict(methods, **{"thread/start": [[{"respond": {"result": {"thread": {"id": "t1"}}}}]],
                               "turn/start": [turn]})
    return {"methods": methods}


def notified(fifo, count, at):
    """Reads `count` lines from the FIFO (its writers open and close it one after another),
    appending the time of the last to `at`."""
    lines = 0
    while lines < count:
        with open(fifo) as reader:
            lines += len(reader.read().splitlines())
    at.append(time.time())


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


def settled(url, commands, events):
    """Whether the backend holds at least events[i] events of each command's session and
    its turn's end (the fake's state, which carries no bodies, so that looking is cheap)."""
    state = fake(url, "GET", "/_fake/state")
    for command, want in zip(commands, events):
        kept = state["events"].get(command["session_id"], {}).get("latest_seq", 0)
        actions = state["executions"].get(command["execution_id"], {}).get("actions", [])
        if kept < want or not any(end.strip("/") in actions for end in TURN_ENDS):
            return False
    return True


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


def delivery(url, commands):
    """Per command: the tool call ids the backend received for its session (events POSTs
    and the terminal commit's batches, in arrival order, resends included) and the turn's
    end; and the last arrival time of those requests."""
    ids = {command["session_id"]: [] for command in commands}
    ends, last = {}, 0.0
    targets = {}
    for command in commands:
        session, execution = command["session_id"], command["execution_id"]
        targets["/worker/sessions/%s/events" % session] = (session, None)
        for end in TURN_ENDS:
            targets["/worker/session-executions/%s%s" % (execution, end)] = (session, end)
    for request in fake(url, "GET", "/_fake/requests"):
        if request["target"] not in targets:
            continue
        session, end = targets[request["target"]]
        before = len(ids[session])
        tool_call_ids(json.loads(request["body"] or "{}"), ids[session])
        if len(ids[session]) > before or end:
            last = max(last, request["received_at"])
        if end:
            ends[session] = end.strip("/")
    return ([(ids[c["session_id"]], ends.get(c["session_id"], "?")) for c in commands], last)


def stream_written(log_path, items):
    """How many items the streaming agent surely wrote (each is logged before its write
    and confirmed after it) and when it began the last one, read once its stream ended
    (the interrupt reached it, every item went out, or its log was quiet for five seconds:
    an agent ended by its session's close). The log is removed."""
    begun, written, last, partial = {}, 0, 0.0, ""
    quiet_since = time.monotonic()
    with open(log_path, encoding="utf-8") as log:
        while True:
            line = partial + log.readline()
            if not line.endswith("\n"):
                partial = line
                if time.monotonic() - quiet_since > 5:
                    break
                time.sleep(0.1)
                continue
            partial, quiet_since = "", time.monotonic()
            if '"output"' in line and "commandExecution" in line:
                record = json.loads(line)
                begun[record["emission"]] = record["at"]
            elif '"sent"' in line:
                at = begun.pop(json.loads(line)["sent"], None)
                if at is not None:
                    written, last = written + 1, at
            if '"stream_sent"' in line or written == items:
                break
    os.remove(log_path)
    return written, last


def one_run(args, url, env, home, run, side, journal, scenario_path):
    """(peak over idle MiB, held after the send over idle MiB, seconds from the agent's last
    item to the last request, [(ids at the backend, turn end, items written)] per session,
    idle MiB)."""
    sessions = SESSIONS[side]
    streams = side == "stop mid-stream"
    log_path = os.path.join(home, "agent-%d.log" % run)
    env = dict(env, FAKE_CODEX_SCENARIO=scenario_path,
               QUORBEL_CODEX_EXECUTABLE=os.path.join(FAKE_AGENTS, "fake-codex"))
    if streams:
        env["FAKE_CODEX_LOG"] = log_path
    if journal == "file":
        env["QUORBEL_MANAGER_STATE_DIR"] = os.path.join(home, "state-%d" % run)
        os.mkdir(env["QUORBEL_MANAGER_STATE_DIR"])
    worker = subprocess.Popen([args.worker, "run", "-root", home, "-poll-interval",
                               args.poll_interval], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    commands = [start_command(run * 10 + index, "codex", home) for index in range(sessions)]
    agent_end, written = [], [args.items] * sessions
    try:
        if not wait_until(lambda: requests_to(url, "/worker/register"), "registration"):
            raise SystemExit("the worker did not register")
        time.sleep(1)
        idle = rss_kib(worker.pid)
        reader = threading.Thread(target=notified,
                                  args=(os.path.join(home, "notified"), sessions, agent_end))
        reader.start()
        for command in commands:
            fake(url, "POST", "/_fake/commands", command)
        reader.join()
        if streams:
            fake(url, "POST", "/_fake/commands", stop_command(commands[0]))
        # The user's message, then one event per item.
        wait_until(lambda: settled(url, commands, [2] * sessions),
                   "the turns' ends at the backend (run %d, %s)" % (run, side))
        if streams:
            count, last_item = stream_written(log_path, args.items)
            written, agent_end = [count], [last_item]
        wait_until(lambda: settled(url, commands, [1 + n for n in written]),
                   "every event at the backend (run %d, %s)" % (run, side))
        measured = time.time()
        time.sleep(1)  # Polls come every --poll-interval; memory goes back between them.
        peak, held = peak_rss_kib(worker.pid), rss_kib(worker.pid)
    finally:
        worker.send_signal(signal.SIGTERM)
        worker.wait()
    per_session, last = delivery(url, commands)
    if last > measured:
        print("note: run %d (%s): a request came %.1f s after the figures were taken"
              % (run, side, last - measured), file=sys.stderr)
    return ((peak - idle) / 1024, (held - idle) / 1024, last - agent_end[0],
            [(ids, end, count) for (ids, end), count in zip(per_session, written)], idle / 1024)


def delivered(ids, items):
    """'N of M' items at the backend, with what was lost, doubled or out of order."""
    want = ["c%d" % seq for seq in range(1, items + 1)]
    distinct = set(ids)
    lost = [item for item in want if item not in distinct]
    text = "%d of %d" % (len(distinct & set(want)), items)
    if lost:
        text += " LOST %d (first %s)" % (len(lost), lost[0])
    if len(ids) != len(distinct):
        text += " resent %d" % (len(ids) - len(distinct))
    elif not lost and ids != want:
        text += " OUT OF ORDER"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=WORKER)
    parser.add_argument("--fake-backend", default=FAKE_BACKEND)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--items", type=int, default=20000)
    parser.add_argument("--item-bytes", type=int, default=2000)
    parser.add_argument("--delay-ms", type=int, default=100)
    parser.add_argument("--stop-after", type=int, default=0,
                        help="items written before the stop comes (default: half of them)")
    parser.add_argument("--sides", default=",".join(SIDES))
    parser.add_argument("--journals", default=",".join(JOURNALS))
    # The stop and the start come with a poll: a short interval keeps the agent's wait for
    # the stop out of the figures.
    parser.add_argument("--poll-interval", default="100ms")
    bench_figures.add_json_argument(parser)
    args = parser.parse_args()
    args.stop_after = args.stop_after or args.items // 2
    sides, journals = args.sides.split(","), args.journals.split(",")
    for name, known in ((sides, SIDES), (journals, JOURNALS)):
        for chosen in name:
            if chosen not in known:
                sys.exit("unknown %r; known: %s" % (chosen, ", ".join(known)))
    for program in (args.worker, args.fake_backend):
        if not os.access(program, os.X_OK):
            sys.exit("build it first: %s" % program)
    load_before = os.getloadavg()
    figures = {(journal, side): [] for journal in journals for side in sides}
    token = account_token()
    run = 0
    with tempfile.TemporaryDirectory() as home:
        os.mkfifo(os.path.join(home, "notified"))
        scenarios = {}
        for side in sides:
            scenarios[side] = os.path.join(home, "scenario-%s.json" % side.replace(" ", "-"))
            built = (stream_scenario(args.items, args.item_bytes, args.stop_after,
                                     os.path.join(home, "notified"))
                     if side == "stop mid-stream" else
                     flood_scenario(args.items, args.item_bytes, os.path.join(home, "notified")))
            with open(scenarios[side], "w", encoding="utf-8") as out:
                json.dump(built, out)
            del built
        for repeat in range(args.repeats):
            for journal in journals:
                for side in (sides if repeat % 2 == 0 else list(reversed(sides))):
                    run += 1
                    # Enough threads that eight senders, the poll and the control routes
                    # are served at once, each connection kept as a real backend keeps it.
                    backend, url = fake_backend.start(args.fake_backend, token,
                                                      keep_alive_requests=100000, threads=32)
                    try:
                        fake(url, "POST", "/_fake/faults",
                             {"method": "POST", "path": "/worker/sessions/*/events",
                              "fault": {"kind": "delay", "delay_ms": args.delay_ms, "times": 0}})
                        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                               "TMPDIR": home, "QUORBEL_API_URL": url, "QUORBEL_TOKEN": token}
                        figures[(journal, side)].append(
                            one_run(args, url, env, home, run, side, journal, scenarios[side]))
                    finally:
                        backend.terminate()
                        backend.wait()
    report(args, figures, load_before)
    collected(figures).write(args.json)


def collected(figures):
    """The medians for bench/compare, per journal and side."""
    out = bench_figures.Figures()
    for (journal, side), runs in figures.items():
        for name, unit, value_of in (("peak over idle", "MiB", lambda r: r[0]),
                                     ("held after send", "MiB", lambda r: r[1]),
                                     ("last item to sent", "s", lambda r: r[2])):
            out.add("%s, %s, journal %s" % (name, side, journal), [value_of(r) for r in runs],
                    unit, bench_figures.LOWER)
    return out


def report(args, figures, load_before):
    print("load average before: %.2f %.2f %.2f, after: %.2f %.2f %.2f"
          % (load_before + os.getloadavg()))
    print("worker `run`, codex turns of %d tool items of %d bytes per session (the stop after "
          "%d), events answered %d ms late, %d runs per side; median (lowest-highest)"
          % (args.items, args.item_bytes, args.stop_after, args.delay_ms, args.repeats))
    row = "%-8s %-16s %-20s %-22s %-22s %-24s %-22s %-12s %s"
    print(row % ("journal", "side", "idle MiB", "peak over idle MiB", "per session MiB",
                 "held after send MiB", "last item to sent s", "turn end", "items at the backend"))
    for (journal, side), runs in figures.items():
        sessions = SESSIONS[side]
        print(row % (journal, side, spread([r[4] for r in runs]), spread([r[0] for r in runs]),
                     spread([r[0] / sessions for r in runs]), spread([r[1] for r in runs]),
                     spread([r[2] for r in runs]),
                     ",".join(sorted({end for r in runs for _, end, _ in r[3]})),
                     "; ".join(summary(r[3]) for r in runs)))
    for journal in {journal for journal, _ in figures}:
        if (journal, "stop mid-stream") in figures and (journal, "no stop") in figures:
            added = (statistics.median(r[0] for r in figures[(journal, "stop mid-stream")])
                     - statistics.median(r[0] for r in figures[(journal, "no stop")]))
            print("journal %s: the stop adds %.1f MiB to the median peak" % (journal, added))


def summary(sessions):
    """What one run's sessions delivered: one line for them all when each got all its
    items once and in order."""
    texts = [delivered(ids, written) for ids, _, written in sessions]
    if len(texts) > 1 and all(text == "%d of %d" % (w, w) for text, (_, _, w) in zip(texts, sessions)):
        return "%d x all" % len(texts)
    return ", ".join(texts)


if __name__ == "__main__":
    main()
