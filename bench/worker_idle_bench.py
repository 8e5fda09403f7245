#!/usr/bin/env python3
"""Whole-process figures for `run` in both configurations users run: standalone (no
journal) and managed (QUORBEL_MANAGER_STATE_DIR set, so every outstanding fact is journalled),
each polling a local fake backend at the default 5 s interval.

  - Idle: the worker's CPU time and wake-ups (its threads' voluntary context switches) over
    --seconds after --warmup seconds of start-up (the one-off work, model-catalogue probes
    and registration, left out), each divided by the polls
    the backend received in that window, beside its floor measured the same way in the same
    run: a minimal libcurl client (bench/poll_floor_client.cpp) on one kept-alive
    connection sending the worker's own poll request (method, headers and body as the
    backend recorded them) at the same interval; `sleep` gives the floor of a process that
    does nothing. Peak memory covers the whole run.
  - Latency: --turns claude turns with fake-claude (a start, then inputs), each answered
    after --answer-ms, so the turn's start-up bookkeeping is over when the answer comes;
    for each turn the time fake-claude wrote its result line (its log) to the time the
    turn's terminal commit, which carries the answer, reached the fake backend (its
    request log), both on this machine's wall clock. Its baseline is one round trip for a
    standalone worker, and one journal save (a bare write, fsync, rename and folder fsync
    of a small file) plus one round trip for a managed one; the round trip is a request
    with a body the size of the turn's terminal commit on one kept-alive connection, as
    the worker's is. A turn's save and request follow --answer-ms of idle, and on a
    virtual machine a flush or a loopback request after idle costs more than one straight
    after another (the disk's queue, the flushing kernel thread and the peer's thread are
    asleep), so each baseline is measured twice: back to back (--round-trips of each),
    and each after --answer-ms of idle (--idle-samples of each), as a turn meets it. The
    turns of each configuration and the baselines run in turn, --rounds times over; each
    is printed as the median and spread of the rounds.

The worker holds an account token as users do, a JWT whose expiry is a month away (one
without a readable expiry is looked at again every 5 s); managed, it reads it from
config.json in QUORBEL_HOME, as under the Manager (QUORBEL_MANAGER_MANAGED=1). The fake
backend keeps an idle connection open for --keep-alive seconds and serves at most
--keep-alive-requests requests on one: a backend behind the usual proxies keeps it longer
than the poll interval, so each poll reuses the last one's connection; with the fake's
defaults for tests (1 s, 5 requests) every poll opens a new one. Both are printed.

The idle windows run --idle-rounds times; each configuration runs at the same time as the
floor client, and each ratio is taken within its window, so a load that comes and goes on
the machine weighs on both sides of it; --turns 0 leaves the latency part out.

Every figure is printed with its ratio to its baseline, measured in the same run, and the
load average. Nothing here runs in CI.

Usage: bench/worker_idle_bench.py [--worker PATH] [--fake-backend PATH] [--seconds N]
                                  [--warmup N] [--round-trips N] [--turns N] [--answer-ms N]
                                  [--idle-samples N] [--rounds N] [--idle-rounds N]
                                  [--keep-alive N]
                                  [--keep-alive-requests N] [--json PATH]
Build first: cmake --preset release && cmake --build --preset release --target quorbel-worker-next fake-backend poll_floor_client
"""
import argparse
import base64
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import bench_figures  # noqa: E402
import fake_backend  # noqa: E402

RELEASE = os.path.join(ROOT, "build", "release")
POLL_FLOOR_CLIENT = os.path.join(RELEASE, "bench", "poll_floor_client")
# The worker's default poll interval, which the floor client keeps too.
POLL_INTERVAL_MS = 5000
# What the HTTP library adds to a recorded request's headers, or libcurl sets itself.
NOT_SENT_AGAIN = {"host", "content-length", "remote_addr", "remote_port", "local_addr",
                  "local_port"}
FAKE_CLAUDE = os.path.join(ROOT, "tests", "support", "fake_agents", "fake-claude")
WAIT_SECONDS = 60


def cpu_seconds(pid):
    """CPU time of the process's threads so far, to the nanosecond, and the threads it
    counts. /proc/PID/stat counts in clock ticks (10 ms, about a poll's worth here), so
    the scheduler's own per-thread sums are read instead; a thread that ends between two
    readings takes its time with it, so the caller compares the thread sets."""
    total, threads = 0, set()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as schedstat:
                total += int(schedstat.read().split()[0])
        except FileNotFoundError:
            continue
        threads.add(tid)
    return total / 1e9, threads


def wake_ups(pid):
    """How many times the process's threads have gone to sleep and been woken so far (their
    voluntary context switches); like cpu_seconds, a thread that ended is not counted."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            continue
    return total


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def idle_window(runs, seconds, warmup, url=None, floor_runtime=None):
    """Starts every (argv, env) of runs at once; for each, its CPU seconds and wake-ups over
    the window after the warm-up, its peak RSS, and the polls the backend at url received
    from it in the window. The floor client's polls are those naming floor_runtime (the
    runtime id of a worker no longer running, whose poll it copied); any other run's are
    all the others, so at most one other run may poll."""
    processes = [subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for argv, env in runs]
    try:
        time.sleep(warmup)
        polls_before = polls_by_runtime(url) if url else {}
        before = [(cpu_seconds(process.pid), wake_ups(process.pid)) for process in processes]
        time.sleep(seconds)
        after = [(cpu_seconds(process.pid), wake_ups(process.pid)) for process in processes]
        polls_after = polls_by_runtime(url) if url else {}
        peaks = [peak_rss_kib(process.pid) for process in processes]
    finally:
        for process in processes:
            process.send_signal(signal.SIGTERM)
        for process in processes:
            process.wait()
    received = {runtime: count - polls_before.get(runtime, 0)
                for runtime, count in polls_after.items()}
    floor_polls = received.pop(floor_runtime, 0)
    windows = []
    for (argv, _), ((cpu_before, threads_before), woken_before), \
            ((cpu_after, threads_after), woken_after), peak in zip(runs, before, after, peaks):
        if threads_before - threads_after:
            print("note: %d threads of %s ended in the window; their CPU time is not counted"
                  % (len(threads_before - threads_after), argv[0]), file=sys.stderr)
        count = floor_polls if argv[0] == POLL_FLOOR_CLIENT else sum(received.values())
        windows.append((cpu_after - cpu_before, peak, count, woken_after - woken_before))
    return windows


def bare_save_ms(folder, count, idle_seconds=0):
    """Median milliseconds of the least a durable small replacement costs: write, fsync,
    rename and folder fsync of 2 KiB, as a journal save of one turn's facts does; each
    after idle_seconds of sleep."""
    path = os.path.join(folder, "bare.json")
    times = []
    for _ in range(count):
        time.sleep(idle_seconds)
        started = time.perf_counter()
        fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b"x" * 2048)
        os.fsync(fd)
        os.close(fd)
        os.rename(path + ".tmp", path)
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(folder_fd)
        os.close(folder_fd)
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1000


def round_trip_ms(url, count, body_bytes, idle_seconds=0):
    """Median milliseconds of one request with a body of body_bytes and its reply, on one
    kept-alive loopback connection as the worker keeps its own (opened before the first
    timing), each after idle_seconds of sleep. The fake answers a control route it does
    not know at once, recording nothing."""
    parsed = urllib.parse.urlparse(url)
    connection = http.client.HTTPConnection(parsed.hostname, parsed.port)
    body = b"x" * body_bytes
    connection.request("POST", "/_fake/floor", body=body)
    connection.getresponse().read()
    times = []
    for _ in range(count):
        time.sleep(idle_seconds)
        started = time.perf_counter()
        connection.request("POST", "/_fake/floor", body=body)
        connection.getresponse().read()
        times.append(time.perf_counter() - started)
    connection.close()
    return statistics.median(times) * 1000


def fake(url, method, path, body=None):
    """The fake backend's answer to one of its control routes, decoded."""
    parsed = urllib.parse.urlparse(url)
    connection = http.client.HTTPConnection(parsed.hostname, parsed.port)
    connection.request(method, path, body=None if body is None else json.dumps(body))
    answer = json.loads(connection.getresponse().read())
    connection.close()
    return answer


def requests_to(url, path):
    """The requests whose target is `path`: only those are asked for, so that waiting on
    one copies no other body out of the backend while the worker is measured."""
    asked = "/_fake/requests?path=" + urllib.parse.quote(path, safe="")
    return [request for request in fake(url, "GET", asked) if request["target"] == path]


def polls(url):
    return [request for request in fake(url, "GET", "/_fake/requests")
            if request.get("target", "").startswith("/worker/poll")]


def runtime_of(poll):
    """The runtime id a poll names: each worker process has its own, and the floor client
    repeats that of the worker whose poll it copied."""
    query = urllib.parse.urlparse(poll["target"]).query
    return urllib.parse.parse_qs(query, keep_blank_values=True).get("runtime_id", [""])[0]


def polls_by_runtime(url):
    counts = {}
    for poll in polls(url):
        counts[runtime_of(poll)] = counts.get(runtime_of(poll), 0) + 1
    return counts


def floor_client_argv(url, folder):
    """The floor client's command line: the worker's last poll, as the backend recorded it."""
    poll = polls(url)[-1]
    body = os.path.join(folder, "poll-body")
    with open(body, "w", encoding="utf-8") as out:
        out.write(poll["body"])
    headers = ["%s: %s" % (name, value) for name, value in poll["headers"].items()
               if name.lower() not in NOT_SENT_AGAIN]
    return [POLL_FLOOR_CLIENT, url + poll["target"], str(POLL_INTERVAL_MS), poll["method"],
            body] + headers


def wait_for_request(url, path, count):
    """Waits, looking every 50 ms, until the backend received `count` requests to path."""
    deadline = time.monotonic() + WAIT_SECONDS
    while len(requests_to(url, path)) < count:
        if time.monotonic() > deadline:
            raise SystemExit("the worker sent no %s within %d s" % (path, WAIT_SECONDS))
        time.sleep(0.05)


def turn_command(number, home, session):
    """The claude session's command of turn `number` (from 1): a start, then inputs."""
    command = {"id": "%s-c%d" % (session, number), "session_id": session, "tool": "claude",
               "runtime_id": "rt-bench", "worker_route_generation": 1,
               "execution_id": "%s-e%d" % (session, number), "execution_revision": 1,
               "prompt": "turn %d" % number, "prompt_origin": "human_chat_v1",
               "type": "input" if number > 1 else "start"}
    if number == 1:
        command.update({"dir": os.path.join(home, "quorbel", "sessions", session),
                        "temporary_dir": True, "event_cursor_version": "session-event-cursor/v1",
                        "log_epoch": 0, "latest_seq": 0})
    return command


def output_to_commit_ms(worker, url, env, session, turns, answer_ms):
    """Per turn, milliseconds from fake-claude's result line to the turn's terminal commit
    at the backend; and the largest commit body's length in bytes."""
    home = env["HOME"]
    log = os.path.join(home, "fake-claude-%s.jsonl" % session)
    scenario = os.path.join(home, "fake-claude-%s.json" % session)
    with open(scenario, "w", encoding="utf-8") as out:
        json.dump({"default_turn": [{"echo": True}, {"delay_ms": answer_ms},
                                    {"result": "done"}]}, out)
    env = dict(env, QUORBEL_CLAUDE_EXECUTABLE=FAKE_CLAUDE, FAKE_CLAUDE_LOG=log,
               FAKE_CLAUDE_SCENARIO=scenario)
    commit = "/worker/session-executions/%s-e%%d/terminal-commit" % session
    process = subprocess.Popen([worker, "run", "-root", home], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for number in range(1, turns + 1):
            fake(url, "POST", "/_fake/commands", turn_command(number, home, session))
            wait_for_request(url, commit % number, 1)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait()
    with open(log, encoding="utf-8") as records:
        written = [record["at"] for record in map(json.loads, records)
                   if '"type": "result"' in record.get("output", "")]
    commits = [requests_to(url, commit % number)[0] for number in range(1, turns + 1)]
    return ([(request["received_at"] - line) * 1000 for line, request in zip(written, commits)],
            max(len(request["body"]) for request in commits))


def account_token():
    """A JWT-shaped account token whose "exp" is 30 days from now (unsigned: the worker
    reads the expiry without verifying it, and the fake backend compares the whole text)."""
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return "%s.%s.sig" % (part({"alg": "none", "typ": "JWT"}),
                          part({"exp": int(time.time()) + 30 * 86400}))


def configurations(home, url, token):
    """Each configuration's name and the variables it adds to the worker's environment. The
    managed one reads its account token from config.json, as under the Manager."""
    manager_home = os.path.join(home, "manager-home")
    os.makedirs(manager_home, exist_ok=True)
    with open(os.path.join(manager_home, "config.json"), "w", encoding="utf-8") as out:
        json.dump({"api_url": url, "token": token}, out)
    return [("standalone", {}),
            ("managed", {"QUORBEL_MANAGER_MANAGED": "1", "QUORBEL_HOME": manager_home,
                         "QUORBEL_MANAGER_STATE_DIR": os.path.join(home, "manager-state")})]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", default=os.path.join(RELEASE, "src", "cmd",
                                                         "quorbel-worker-next",
                                                         "quorbel-worker-next"))
    parser.add_argument("--fake-backend", default=os.path.join(RELEASE, "tests", "support",
                                                               "fake_backend", "fake-backend"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--round-trips", type=int, default=200)
    parser.add_argument("--turns", type=int, default=10)
    parser.add_argument("--answer-ms", type=int, default=300)
    parser.add_argument("--idle-samples", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle-rounds", type=int, default=1)
    parser.add_argument("--keep-alive", type=int, default=60)
    parser.add_argument("--keep-alive-requests", type=int, default=100000)
    bench_figures.add_json_argument(parser)
    args = parser.parse_args()
    for program in (args.worker, args.fake_backend, POLL_FLOOR_CLIENT):
        if not os.access(program, os.X_OK):
            sys.exit("build it first: %s" % program)

    idle, latency, floors, idle_floors = {}, {}, [], []
    token = account_token()
    backend, url = fake_backend.start(args.fake_backend, token, args.keep_alive,
                                      args.keep_alive_requests)
    try:
        with tempfile.TemporaryDirectory() as home:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": home,
                   "QUORBEL_API_URL": url, "QUORBEL_TOKEN": token}
            # A first run records the worker's poll, which the floor client then sends as
            # its own; each configuration is then measured in the same window as the floor,
            # so that both see the same load on the machine.
            idle_window([([args.worker, "run", "-root", home], env)], 0, args.warmup, url)
            floor_argv = floor_client_argv(url, home)
            floor_runtime = runtime_of(polls(url)[-1])
            poll_floor = []
            for _ in range(args.idle_rounds):
                for name, extra in configurations(home, url, token):
                    window, floor_window = idle_window(
                        [([args.worker, "run", "-root", home], dict(env, **extra)),
                         (floor_argv, env)], args.seconds, args.warmup, url, floor_runtime)
                    idle.setdefault(name, []).append((window, floor_window))
                    poll_floor.append(floor_window)
            [(sleep_cpu, sleep_rss, _, _)] = idle_window(
                [(["sleep", str(int(args.seconds + args.warmup + 5))], env)], args.seconds,
                args.warmup)
            for number in range(args.rounds if args.turns > 0 else 0):
                body_bytes = 0
                for name, extra in configurations(home, url, token):
                    times, commit_bytes = output_to_commit_ms(
                        args.worker, url, dict(env, **extra), "%s-r%d" % (name, number),
                        args.turns, args.answer_ms)
                    latency.setdefault(name, []).append(statistics.median(times))
                    body_bytes = max(body_bytes, commit_bytes)
                floors.append((round_trip_ms(url, args.round_trips, body_bytes),
                               bare_save_ms(home, args.round_trips)))
                pause = args.answer_ms / 1000
                idle_floors.append((round_trip_ms(url, args.idle_samples, body_bytes, pause),
                                    bare_save_ms(home, args.idle_samples, pause)))
    finally:
        backend.terminate()
        backend.wait()
    report(args, idle, poll_floor, (sleep_cpu, sleep_rss), latency, floors, idle_floors)
    collected(idle, latency, floors).write(args.json)


def collected(idle, latency, floors):
    """The medians for bench/compare, per configuration: idle cost per poll, alone and over
    the floor client's in the same window, peak memory, and the turn's latency, alone and
    over its back-to-back baseline."""
    out = bench_figures.Figures()
    for name, windows in idle.items():
        out.add("idle CPU per poll, %s" % name, [per_poll_ms(w) for w, _ in windows], "ms",
                bench_figures.LOWER)
        out.add("idle CPU per poll over the floor's, %s" % name,
                [per_poll_ms(w) / per_poll_ms(f) for w, f in windows], "x", bench_figures.LOWER)
        out.add("idle wake-ups per poll, %s" % name,
                [w[3] / w[2] if w[2] else float("nan") for w, _ in windows], "",
                bench_figures.LOWER)
        out.add("peak RSS, %s" % name, max(w[1] for w, _ in windows) / 1024, "MiB",
                bench_figures.LOWER)
    for name, medians in latency.items():
        out.add("agent result to terminal commit, %s" % name, medians, "ms", bench_figures.LOWER)
        baselines = [trip + (save if name == "managed" else 0) for trip, save in floors]
        out.add("agent result to terminal commit over its baseline, %s" % name,
                [m / b for m, b in zip(medians, baselines)], "x", bench_figures.LOWER)
    return out


def spread(values, unit=""):
    """The median of values and their lowest and highest."""
    return "%.2f%s [%.2f - %.2f]" % (statistics.median(values), unit, min(values), max(values))


def per_poll_ms(window):
    """Milliseconds of CPU per poll of one idle window."""
    cpu, _, count, _ = window
    return cpu * 1000 / count if count else float("nan")


def report(args, idle, poll_floor, floor, latency, floors, idle_floors):
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("idle: %.0f s after %.0f s of start-up, polls every %d ms, %d rounds (median "
          "[lowest - highest]); the backend keeps an idle connection %d s and serves at most %d "
          "requests on one"
          % (args.seconds, args.warmup, POLL_INTERVAL_MS, args.idle_rounds, args.keep_alive,
             args.keep_alive_requests))
    print("%-28s %26s %26s %26s %10s" % ("", "CPU/poll (ms)", "x floor (same window)",
                                        "wake-ups/poll", "RSS (MiB)"))
    for name, windows in list(idle.items()) + [("libcurl poll client (floor)",
                                                [(w, w) for w in poll_floor])]:
        per_poll = [per_poll_ms(window) for window, _ in windows]
        ratios = [per_poll_ms(window) / per_poll_ms(floor) for window, floor in windows]
        woken = [window[3] / window[2] if window[2] else float("nan") for window, _ in windows]
        print("%-28s %26s %26s %26s %10.1f"
              % (name if name.startswith("libcurl") else "run, " + name, spread(per_poll),
                 spread(ratios, "x"), spread(woken), max(w[1] for w, _ in windows) / 1024))
    print("%-28s %10.1f ms CPU over the window, %.1f MiB" % ("sleep (floor)", floor[0] * 1000,
                                                           floor[1] / 1024))
    if not latency:
        return
    for kind, measured, count in (("back to back", floors, args.round_trips),
                                  ("each after %d ms idle" % args.answer_ms, idle_floors,
                                   args.idle_samples)):
        print("baselines %s, over %d rounds (each the median of %d): kept-alive loopback "
              "round trip %s, bare small journal-like save %s"
              % (kind, args.rounds, count, spread([trip for trip, _ in measured], " ms"),
                 spread([save for _, save in measured], " ms")))
    print("agent result line to terminal commit at the backend, median of %d claude turns "
          "answered after %d ms, over %d rounds (median [lowest - highest]):"
          % (args.turns, args.answer_ms, args.rounds))
    for name, medians in latency.items():
        managed = name == "managed"
        what = "one save + one round trip" if managed else "one round trip"
        print("  %-10s %s; against %s:" % (name, spread(medians, " ms"), what))
        for kind, measured in (("back to back", floors),
                               ("after idle", idle_floors)):
            baselines = [trip + (save if managed else 0) for trip, save in measured]
            print("  %-10s   %s the baseline %s (%s)"
                  % ("", spread([m / b for m, b in zip(medians, baselines)], "x"), kind,
                     spread(baselines, " ms")))


if __name__ == "__main__":
    main()
